/*
 * Starts child processes, carries their standard streams over pipes, waits for them and ends them.
 * Process::Start prepares the command line, three inheritable handles and the environment, starts
 * the child suspended, puts it into a job if the tree is tracked, and only then lets it run. Our
 * pipe ends are overlapped, so an event set on another thread can end a blocked Read or Write. The
 * child's ends are closed here when Start returns, which lets Read see the end of the output.
 * KillTree works through the job, AskToEnd and ForceEndTree through taskkill.
 */
#include "pkg/sys/process.h"

#include <windows.h>

#include <atomic>
#include <cwctype>
#include <mutex>

#include <fmt/format.h>

#include "pkg/sys/win32/handle.h"
#include "pkg/sys/win32/start.h"
#include "pkg/sys/win32/wide.h"

namespace sys {

using win32::ErrorText;
using win32::Handle;
using win32::Narrow;
using win32::Widen;

namespace {

// Reads GetLastError, so it has to come right after the call that failed; cleanup in between may
// change the code.
zum::Error lastError(std::string_view what) {
  return zum::Error{fmt::format("{}: {}", what, ErrorText(GetLastError())), {}};
}

}  // namespace

// Our end of the pipe is overlapped so that Cancel can stop a blocked read.
struct Pipe::Impl {
  Handle h;
  // One event for all reads of this pipe, so only one Read may run at a time.
  Handle readEvent;
  // Stays set once Cancel has set it, so later reads return 0 at once.
  Handle cancelEvent;
};

Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipe::~Pipe() = default;

// Returns the number of bytes read. 0 stands for the end of the stream and for Cancel alike; a
// caller that must tell them apart has to remember that it cancelled.
zum::Result<size_t> Pipe::Read(char* buf, size_t n) {
  if (WaitForSingleObject(impl_->cancelEvent.h, 0) == WAIT_OBJECT_0) return 0;
  OVERLAPPED ov{};
  ov.hEvent = impl_->readEvent.h;
  ResetEvent(ov.hEvent);
  DWORD got = 0;
  // ReadFile counts in 32 bits; a larger buffer is just not filled to its end.
  const DWORD want = n > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(n);
  if (!ReadFile(impl_->h.h, buf, want, nullptr, &ov)) {
    DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE) return 0;
    if (e != ERROR_IO_PENDING) return zum::Fail("read pipe: " + ErrorText(e));
    // The read event stands first: when both are set, WaitForMultipleObjects reports the lower
    // index, so data that has arrived is still delivered.
    HANDLE waits[2] = {ov.hEvent, impl_->cancelEvent.h};
    DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woken != WAIT_OBJECT_0) {
      // Saved before CancelIoEx, which may change the last error.
      DWORD e = woken == WAIT_FAILED ? GetLastError() : 0;
      CancelIoEx(impl_->h.h, &ov);
      // Waits until the cancelled read is really over. Until then the system may still write to
      // ov, which is on this stack, and to the caller's buf.
      GetOverlappedResult(impl_->h.h, &ov, &got, TRUE);
      if (e) return zum::Fail("read pipe: " + ErrorText(e));
      return 0;
    }
  }
  // Also reached when ReadFile finished at once: it was given no place for a count, so the count
  // comes from here in both cases.
  if (!GetOverlappedResult(impl_->h.h, &ov, &got, TRUE)) {
    DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_OPERATION_ABORTED) return 0;
    return zum::Fail("read pipe: " + ErrorText(e));
  }
  return static_cast<size_t>(got);
}

void Pipe::Cancel() { SetEvent(impl_->cancelEvent.h); }

// Our overlapped write end, an event that Close sets, and a mutex that keeps Close from closing
// the handle under a running Write.
struct Writer::Impl {
  // Emptied by Close under mu; Write tests it before each piece.
  Handle h;
  Handle writeEvent;
  Handle closeEvent;
  std::mutex mu;
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::~Writer() { Close(); }

// Sends data in pieces and holds mu throughout, so two writers cannot mix their data. An error
// does not say how much has gone out already. The deadline matters only while a piece is pending:
// one that completes at once passes even after it.
zum::Status Writer::Write(std::string_view data, std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lk(impl_->mu);
  size_t done = 0;
  while (done < data.size()) {
    if (!impl_->h || WaitForSingleObject(impl_->closeEvent.h, 0) == WAIT_OBJECT_0)
      return zum::Fail("write pipe: file already closed");
    OVERLAPPED ov{};
    ov.hEvent = impl_->writeEvent.h;
    ResetEvent(ov.hEvent);
    size_t rest = data.size() - done;
    // At most 1 MiB a piece: 2.5 MiB go as 1, 1 and 0.5 if each is taken whole, and a Close is
    // noticed between them.
    const DWORD want = rest > 0x100000 ? 0x100000 : static_cast<DWORD>(rest);
    DWORD put = 0;
    if (!WriteFile(impl_->h.h, data.data() + done, want, nullptr, &ov)) {
      DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) return zum::Fail("write pipe: " + ErrorText(e));
      for (;;) {
        // Rounded up, so that 0.4 ms left waits for 1 ms instead of spinning with 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        DWORD ms = left <= 0 ? 0 : left >= 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(left);
        HANDLE waits[2] = {ov.hEvent, impl_->closeEvent.h};
        DWORD woken = WaitForMultipleObjects(2, waits, FALSE, ms);
        if (woken == WAIT_OBJECT_0) break;
        // The wait ended with time left by our clock, because ms was capped or the timer ran a
        // little early: wait again.
        if (woken == WAIT_TIMEOUT && left > 0) continue;
        // As in Pipe::Read, cancel and then wait: ov and data must stay valid until the system has
        // let go of them.
        CancelIoEx(impl_->h.h, &ov);
        GetOverlappedResult(impl_->h.h, &ov, &put, TRUE);
        if (woken == WAIT_TIMEOUT) return std::unexpected(kErrWriteTimeout);
        if (woken == WAIT_FAILED) return std::unexpected(lastError("write pipe"));
        return zum::Fail("write pipe: file already closed");
      }
    }
    if (!GetOverlappedResult(impl_->h.h, &ov, &put, TRUE)) return std::unexpected(lastError("write pipe"));
    done += put;
  }
  return zum::Ok();
}

// Sets the event before taking mu: Write holds mu while it waits, so with the other order Close
// would block until the child reads or the deadline passes. Closing h gives the child the end of
// its input. A second call changes nothing.
void Writer::Close() {
  if (!impl_->closeEvent) return;
  SetEvent(impl_->closeEvent.h);
  std::lock_guard lk(impl_->mu);
  impl_->h.reset();
}

namespace {

// Shared by both pipe makers and atomic, so pipes made at the same moment on several threads get
// different names.
std::atomic<unsigned> pipeSerial{0};

// The child's standard input: our overlapped write end and the child's inheritable read end.
zum::Result<std::pair<std::unique_ptr<Writer>, Handle>> makeInputPipe() {
  // The process id keeps running processes apart, the tick count an earlier process that had the
  // same id.
  std::wstring name = Widen(fmt::format("\\\\.\\pipe\\zum-in-{}-{}-{}", GetCurrentProcessId(), pipeSerial.fetch_add(1),
                                        GetTickCount64()));
  DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes the creation fail when a pipe of this name exists already,
  // instead of adding an instance to it.
  const DWORD open = PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  Handle server(CreateNamedPipeW(name.c_str(), open, mode | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024, 0, 0, nullptr));
  // A system that does not know PIPE_REJECT_REMOTE_CLIENTS answers with this error; the second try
  // leaves the flag out.
  if (!server && GetLastError() == ERROR_INVALID_PARAMETER)
    server = Handle(CreateNamedPipeW(name.c_str(), open, mode, 1, 64 * 1024, 0, 0, nullptr));
  if (!server) return std::unexpected(lastError("create pipe"));
  // Inheritable, unlike our server end, which is made without attributes: a child that held a copy
  // of our write end would keep its own input from ending.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Opened without FILE_FLAG_OVERLAPPED, as programs expect of their standard input.
  // FILE_WRITE_ATTRIBUTES is the right a child needs to change the pipe's read mode.
  Handle client(CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, &sa, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!client) return std::unexpected(lastError("open pipe"));
  auto impl = std::make_unique<Writer::Impl>();
  impl->h = std::move(server);
  impl->writeEvent = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl->closeEvent = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->writeEvent || !impl->closeEvent) return std::unexpected(lastError("create event"));
  return std::pair{std::make_unique<Writer>(std::move(impl)), std::move(client)};
}

// An inbound pipe: our overlapped read end and the child's inheritable write end.
zum::Result<std::pair<std::unique_ptr<Pipe>, Handle>> makePipe() {
  std::wstring name = Widen(fmt::format("\\\\.\\pipe\\zum-{}-{}-{}", GetCurrentProcessId(), pipeSerial.fetch_add(1),
                                        GetTickCount64()));
  DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
  const DWORD open = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  // The mirror of makeInputPipe: here our end reads, so the 64 KiB are the inbound buffer.
  Handle server(CreateNamedPipeW(name.c_str(), open, mode | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr));
  if (!server && GetLastError() == ERROR_INVALID_PARAMETER)
    server = Handle(CreateNamedPipeW(name.c_str(), open, mode, 1, 0, 64 * 1024, 0, nullptr));
  if (!server) return std::unexpected(lastError("create pipe"));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle client(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!client) return std::unexpected(lastError("open pipe"));
  auto impl = std::make_unique<Pipe::Impl>();
  impl->h = std::move(server);
  impl->readEvent = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl->cancelEvent = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->readEvent || !impl->cancelEvent) return std::unexpected(lastError("create event"));
  // The child's end goes back by itself, because the caller has to close it after the start; while
  // it is open here, Read cannot see a broken pipe.
  return std::pair{std::make_unique<Pipe>(std::move(impl)), std::move(client)};
}

// The name part of an environment entry; entries like "=C:=C:\x" keep their leading '='.
std::wstring_view envName(std::wstring_view entry) {
  // Searching from 1 finds the second '=' of "=C:=C:\x" at 3 and gives "=C:"; from 0 the name
  // would be empty.
  size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

// Windows takes environment names without regard to case, so an added PATH has to replace an
// inherited Path.
bool sameName(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  return true;
}

// nullopt: the child inherits our environment unchanged.
std::optional<std::wstring> envBlock(const ProcessSpec& spec) {
  // An spec.env that is set but empty does not end here: the child then gets an empty environment,
  // not ours.
  if (!spec.env && spec.addEnv.empty()) return std::nullopt;
  std::vector<std::wstring> env;
  if (spec.env) {
    for (const auto& e : *spec.env) env.push_back(Widen(e));
  } else if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) env.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : spec.addEnv) {
    std::wstring wname = Widen(name);
    // Removes each earlier entry of the name, so the child sees one value; if addEnv names it
    // twice, the last one stays.
    std::erase_if(env, [&](const std::wstring& e) { return sameName(envName(e), wname); });
    env.push_back(wname + L"=" + Widen(value));
  }
  std::wstring block;
  for (const auto& e : env) {
    // An empty entry would read as the end of the block and hide those after it.
    if (e.empty()) continue;
    block += e;
    block += L'\0';
  }
  // The entries A=1 and B=2 become A=1, null, B=2, null, null. With no entries the block still
  // needs two nulls, hence this extra one.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

namespace {

// An inheritable duplicate of one of our standard handles; the null device when we have none
// (a program without a console).
zum::Result<Handle> ourOutput(DWORD which) {
  HANDLE ours = GetStdHandle(which);
  HANDLE dup = nullptr;
  // The original may not be inheritable, so the child gets a duplicate that is.
  // DUPLICATE_SAME_ACCESS makes the access argument 0 irrelevant. A failed duplication falls
  // through to the null device.
  if (ours && ours != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Handle(dup);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!nul) return std::unexpected(lastError("open NUL"));
  return nul;
}

// The child's three standard handles (inheritable) and our ends of them.
struct ChildStdio {
  std::unique_ptr<Pipe> out, err;
  std::unique_ptr<Writer> in;  // only with spec.pipeStdin
  Handle child_in, child_out, child_err;
};

zum::Result<ChildStdio> childStdio(const ProcessSpec& spec) {
  ChildStdio io;
  // Both output pipes are made even with spec.shareOutput, so that Process::Stdout and
  // Process::Stderr have an object to return.
  auto outPipe = makePipe();
  if (!outPipe) return std::unexpected(outPipe.error());
  auto errPipe = makePipe();
  if (!errPipe) return std::unexpected(errPipe.error());
  io.out = std::move(outPipe->first);
  io.child_out = std::move(outPipe->second);
  io.err = std::move(errPipe->first);
  io.child_err = std::move(errPipe->second);
  if (spec.pipeStdin) {
    auto inPipe = makeInputPipe();
    if (!inPipe) return std::unexpected(inPipe.error());
    io.in = std::move(inPipe->first);
    io.child_in = std::move(inPipe->second);
  } else {
    // Without a pipe the child reads from the null device: its input ends at once, and it cannot
    // take ours.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    io.child_in = Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    if (!io.child_in) return std::unexpected(lastError("open NUL"));
  }
  if (spec.shareOutput) {
    auto out = ourOutput(STD_OUTPUT_HANDLE);
    if (!out) return std::unexpected(out.error());
    auto err = ourOutput(STD_ERROR_HANDLE);
    if (!err) return std::unexpected(err.error());
    // Our pipe ends then see the end of the stream at once.
    io.child_out = std::move(*out);
    io.child_err = std::move(*err);
  }
  return io;
}

std::string systemDir() {
  wchar_t buf[MAX_PATH];
  UINT m = GetSystemDirectoryW(buf, MAX_PATH);
  // GetSystemDirectoryW returns the size it needs when buf is too small, hence the upper bound;
  // the fixed path stands in for a failure.
  std::wstring dir = (m > 0 && m < MAX_PATH) ? std::wstring(buf, m) : std::wstring(L"C:\\Windows\\System32");
  return Narrow(dir);
}

}  // namespace

struct Process::Impl {
  Handle process;
  // Empty unless spec.trackTree is set. It gets no kill-on-close limit, so dropping the Process
  // leaves the child running.
  Handle job;
  DWORD pid = 0;
  std::unique_ptr<Pipe> out;
  std::unique_ptr<Pipe> err;
  std::unique_ptr<Writer> in;
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::~Process() = default;

// Each early return releases what was made so far through the owners on the stack. The child runs
// none of its own code before ResumeThread.
zum::Result<std::unique_ptr<Process>> Process::Start(const ProcessSpec& spec) {
  if (spec.argv.empty()) return zum::Fail("start process: no program");
  const std::string& prog = spec.argv[0];
  std::string line = QuoteWindowsArg(prog);
  for (size_t i = 1; i < spec.argv.size(); ++i) {
    line += ' ';
    // Verbatim arguments are joined by spaces but not quoted, for programs that split the raw line
    // by rules of their own. The program name is quoted in either case.
    line += spec.verbatimArgs ? spec.argv[i] : QuoteWindowsArg(spec.argv[i]);
  }

  auto io = childStdio(spec);
  if (!io) return std::unexpected(io.error());

  // Only these three handles reach the child, however many processes start at once.
  HANDLE inherit[3] = {io->child_in.h, io->child_out.h, io->child_err.h};
  SIZE_T attrSize = 0;
  // Expected to fail: it only reports the size that the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return std::unexpected(lastError("attribute list"));
  // Declared after attrBuf and inherit, so the list is deleted while both still exist.
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attrGuard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr))
    return std::unexpected(lastError("attribute list"));

  STARTUPINFOEXW si{};
  // The size of the extended struct, which together with EXTENDED_STARTUPINFO_PRESENT makes the
  // system read lpAttributeList.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = io->child_in.h;
  si.StartupInfo.hStdOutput = io->child_out.h;
  si.StartupInfo.hStdError = io->child_err.h;
  si.lpAttributeList = attrs;

  Handle job;
  if (spec.trackTree) {
    job = Handle(CreateJobObjectW(nullptr, nullptr));
    if (!job) return std::unexpected(lastError("create job object"));
  }

  // The child starts suspended: a Job Object reaches the whole tree only when the child is in it
  // before it runs.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  if (spec.newProcessGroup) flags |= CREATE_NEW_PROCESS_GROUP;
  std::wstring wprog = Widen(prog);
  // Kept in a string of its own, because the wide CreateProcess may write into the command line it
  // is given.
  std::wstring wline = Widen(line);
  std::wstring wcwd = Widen(spec.cwd);
  auto env = envBlock(spec);
  auto started = win32::StartSuspended(wprog.c_str(), wline.data(), true, flags, env ? env->data() : nullptr,
                                wcwd.empty() ? nullptr : wcwd.c_str(), &si.StartupInfo);
  if (!started) {
    DWORD e = started.error();
    // The system's error does not say that the working folder was at fault, so the folder is
    // looked at after a failure to name it in the message. The text still comes from e, the error
    // of the start.
    if (!wcwd.empty()) {
      DWORD attr = GetFileAttributesW(wcwd.c_str());
      if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY))
        return zum::Fail(fmt::format("chdir {}: {}", spec.cwd, ErrorText(e)));
    }
    return zum::Fail(fmt::format("start {}: {}", prog, ErrorText(e)));
  }
  if (!started->process) return zum::Fail(fmt::format("start {}: no process handle to wait for", prog));
  Handle process = std::move(started->process);
  Handle thread = std::move(started->thread);
  if (job && !AssignProcessToJobObject(job.h, process.h)) {
    // Taken before TerminateProcess may change the last error. The child is still suspended; left
    // alone, it would stay so forever.
    auto err = lastError("assign job object");
    TerminateProcess(process.h, 1);
    return std::unexpected(err);
  }
  // Returns the earlier suspend count, and -1 as a DWORD on failure.
  if (ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
    auto err = lastError("resume");
    TerminateProcess(process.h, 1);
    return std::unexpected(err);
  }

  auto impl = std::make_unique<Impl>();
  impl->process = std::move(process);
  impl->job = std::move(job);
  impl->pid = started->pid;
  // Only our ends move out of io. The child's ends stay in it and close on return; a write end
  // left open here would keep Read waiting after the child has gone.
  impl->out = std::move(io->out);
  impl->err = std::move(io->err);
  impl->in = std::move(io->in);
  return std::make_unique<Process>(std::move(impl));
}

int64_t Process::Pid() const { return impl_->pid; }
Pipe& Process::Stdout() { return *impl_->out; }
Pipe& Process::Stderr() { return *impl_->err; }
// Null unless the process was started with spec.pipeStdin.
Writer* Process::Stdin() { return impl_->in.get(); }

namespace {

// To be called only once the process has ended: a running one reports 259 (STILL_ACTIVE). The
// DWORD widens without a sign, so 0xC0000005 gives 3221225477 and not a negative number.
zum::Result<int64_t> exitCode(HANDLE h) {
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) return std::unexpected(lastError("wait"));
  return static_cast<int64_t>(code);
}

}  // namespace

// Waits for the process itself, not for its descendants. Piped output has to be read meanwhile, or
// a child that fills the pipe blocks and never ends.
zum::Result<int64_t> Process::Wait() {
  if (WaitForSingleObject(impl_->process.h, INFINITE) == WAIT_FAILED) return std::unexpected(lastError("wait"));
  return exitCode(impl_->process.h);
}

// Gives the exit code, or an empty optional when the deadline passes first. A deadline already
// past still checks the process once.
zum::Result<std::optional<int64_t>> Process::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Capped below INFINITE: 0x7fffffff ms are about 24.8 days, after which the loop waits again.
    DWORD ms = left <= 0 ? 0 : left >= 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(left);
    DWORD r = WaitForSingleObject(impl_->process.h, ms);
    if (r == WAIT_OBJECT_0) {
      auto code = exitCode(impl_->process.h);
      if (!code) return std::unexpected(code.error());
      return std::optional<int64_t>{*code};
    }
    if (r == WAIT_FAILED) return std::unexpected(lastError("wait"));
    if (left <= 0) return std::optional<int64_t>{};
  }
}

// Ends this process alone, with exit code 1, and does not wait until it is gone. One that has
// already ended counts as success.
zum::Status Process::Kill() {
  if (WaitForSingleObject(impl_->process.h, 0) == WAIT_OBJECT_0) return zum::Ok();
  if (!TerminateProcess(impl_->process.h, 1)) {
    auto err = lastError("kill");
    // The process may have ended between the check and TerminateProcess, which then fails; that is
    // success as well.
    if (WaitForSingleObject(impl_->process.h, 0) == WAIT_OBJECT_0) return zum::Ok();
    return std::unexpected(err);
  }
  return zum::Ok();
}

// Without a job only the process itself can be reached, so this falls back to Kill.
zum::Status Process::KillTree() {
  if (!impl_->job) return Kill();
  if (!TerminateJobObject(impl_->job.h, 1)) return std::unexpected(lastError("kill"));
  // Termination is asynchronous: callers report the tree as ended, so wait (bounded) until it is.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!QueryInformationJobObject(impl_->job.h, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
      WaitForSingleObject(impl_->process.h, 5000);
      return zum::Ok();
    }
    // Counts the processes still in the job, the child's descendants included; asked again every
    // 20 ms for up to 5 seconds.
    if (info.ActiveProcesses == 0) return zum::Ok();
    if (std::chrono::steady_clock::now() >= until) return zum::Fail("kill: processes of the job are still running");
    Sleep(20);
  }
}

namespace {

constexpr auto kTaskkillLimit = std::chrono::seconds(10);

// Runs the system's taskkill and turns its outcome into a status. An ended process returns at
// once, since taskkill would report its id as unknown. The open process handle keeps the system
// from giving that id to another process meanwhile.
zum::Status taskkill(HANDLE process, std::vector<std::string> args) {
  if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return zum::Ok();
  ProcessSpec spec;
  // Named by its full path in the system folder, so PATH has no say in which program runs.
  spec.argv = {systemDir() + "\\taskkill.exe"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto run = Run(spec, std::chrono::steady_clock::now() + kTaskkillLimit);
  if (!run) return std::unexpected(run.error());
  if (run->waitError) return std::unexpected(*run->waitError);
  if (run->exitCode != 0) return zum::Fail(fmt::format("taskkill: exit status {}", run->exitCode));
  return zum::Ok();
}

}  // namespace

// Without /F taskkill only asks the process to close, so success does not mean that it has ended;
// Wait or WaitUntil tells.
zum::Status Process::AskToEnd() { return taskkill(impl_->process.h, {"/PID", std::to_string(impl_->pid)}); }

// /T takes in the child processes and /F ends them by force. Unlike KillTree this needs no job, so
// it also serves a process started without trackTree.
zum::Status Process::ForceEndTree() {
  return taskkill(impl_->process.h, {"/T", "/F", "/PID", std::to_string(impl_->pid)});
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The entries lie one after another, each with its terminator, and an empty one ends the
    // block. Entries that start with '=' are passed on too.
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) env.push_back(Narrow(p));
    FreeEnvironmentStringsW(block);
  }
  return env;
}

std::string ShellPath() {
  DWORD n = GetEnvironmentVariableW(L"ComSpec", nullptr, 0);
  // n counts the terminator, so 1 means a variable that is set but empty.
  if (n > 1) {
    std::wstring v(n, L'\0');
    DWORD m = GetEnvironmentVariableW(L"ComSpec", v.data(), n);
    // On success m leaves the terminator out: a value of 4 characters gives n 5 and m 4. If the
    // variable grew between the calls, m is at least n and the default shell is used.
    if (m > 0 && m < n) return Narrow(std::wstring_view(v.data(), m));
  }
  return systemDir() + "\\cmd.exe";
}

}  // namespace sys

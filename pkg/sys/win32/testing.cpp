#include "pkg/sys/testing.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "pkg/sys/env.h"
#include "pkg/sys/fileops.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testingimpl.h"
#include "pkg/sys/win32/handle.h"
#include "pkg/sys/win32/longpath.h"
#include "pkg/sys/win32/oserror.h"
#include "pkg/sys/win32/proc.h"
#include "pkg/sys/win32/wide.h"

namespace sys::testing {

namespace {

using UnixNameFn = char*(CDECL*)(LPCWSTR);

UnixNameFn wineUnixName() {
  if (!win32::ProcAddress(L"ntdll.dll", "wine_get_version")) return nullptr;
  return win32::Proc<UnixNameFn>(L"kernel32.dll", "wine_get_unix_file_name");
}

std::string unixName(UnixNameFn fn, const std::string& p) {
  char* s = fn(win32::Widen(p).c_str());
  if (!s) return {};
  std::string out(s);
  HeapFree(GetProcessHeap(), 0, s);
  return out;
}

// Runs a shell command on the Linux side with $A and $B set. Wine starts a Linux program
// without a handle to wait on, so the command leaves its exit status in a file beside
// `where` and we wait for that.
zum::Status runUnix(UnixNameFn fn, const std::string& command, const std::string& a, const std::string& b,
                    const std::string& where) {
  std::string done = where + ".status";
  std::string unixDone = unixName(fn, done);
  if (unixDone.empty()) return zum::Fail("no Unix name for " + done);
  (void)Setenv("ZUM_UNIX_A", a);
  (void)Setenv("ZUM_UNIX_B", b);
  (void)Setenv("ZUM_UNIX_DONE", unixDone);
  std::wstring cmd = L"sh -c \"A=\\\"$ZUM_UNIX_A\\\" B=\\\"$ZUM_UNIX_B\\\"; " + win32::Widen(command) +
                     L"; echo $? > \\\"$ZUM_UNIX_DONE\\\"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\bin\\sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return std::unexpected(win32::PathError("start /bin/sh for", where, GetLastError()));
  }
  // For a Linux program Wine returns no process handle and junk for the thread's: closing that
  // would close some other handle of ours (a socket's, say).
  if (pi.hProcess) {
    win32::Handle thread(pi.hThread), process(pi.hProcess);
  }
  // Ample for a loaded machine: the command itself takes milliseconds.
  const ULONGLONG end = GetTickCount64() + 120000;
  do {
    auto status = ReadFile(done);
    if (status && !status->empty() && status->back() == '\n') {
      (void)Remove(done);
      if (*status != "0\n") return zum::Fail(command + " failed for " + where);
      return {};
    }
    Sleep(5);
  } while (GetTickCount64() < end);
  return zum::Fail(command + " did not finish within 120 s for " + where);
}

}  // namespace

bool UnderWine() { return wineUnixName() != nullptr; }

zum::Status SetModTime(std::string_view p, int64_t mtime_ns) { return sys::SetModTime(p, mtime_ns); }

std::optional<zum::Status> impl::RemoveAllOnHost(std::string_view p) {
  // Wine sees neither dangling links nor links to files made on the Linux side, and cannot
  // remove links to folders: there the Linux side removes the tree (rm never follows links).
  auto fn = wineUnixName();
  if (!fn) return std::nullopt;
  std::string unix = unixName(fn, std::string(p));
  if (unix.empty()) return zum::Fail("no Unix name for " + std::string(p));
  return runUnix(fn, "rm -rf \\\"$A\\\"", unix, "", std::string(p) + ".rm");
}

namespace {

// Windows gives a thread no less than 1 MiB of stack (Wine too), so there the bound is checked
// rather than enforced: the thread paints the stack below its own frame, runs fn, and the lowest
// painted byte that changed tells how deep fn went.
struct StackJob {
  const std::function<void()>* fn;
  size_t limit;
  size_t painted;
  size_t used = 0;
};

constexpr unsigned char kPaint = 0xA5;
constexpr size_t kBelowFrame = 4096;  // left alone: the thread's own frame lies above it

DWORD WINAPI stackJobThread(LPVOID arg) {
  auto* job = static_cast<StackJob*>(arg);
  // Downwards, one byte after the other, as the stack grows: each page is committed in turn.
  volatile unsigned char* top = static_cast<unsigned char*>(__builtin_frame_address(0)) - kBelowFrame;
  for (size_t i = 1; i <= job->painted; i++) top[-static_cast<ptrdiff_t>(i)] = kPaint;
  (*job->fn)();
  size_t untouched = 0;
  while (untouched < job->painted && top[-static_cast<ptrdiff_t>(job->painted - untouched)] == kPaint) untouched++;
  job->used = job->painted - untouched + kBelowFrame;
  return 0;
}

}  // namespace

zum::Status RunWithStack(size_t stackBytes, const std::function<void()>& fn) {
  StackJob job{&fn, stackBytes, stackBytes + 64 * 1024};
  SIZE_T reserve = std::max<SIZE_T>(4 * job.painted, 1 << 20);
  HANDLE t = win32::Own(CreateThread(nullptr, reserve, stackJobThread, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!t) return std::unexpected(win32::PathError("start a thread", "", GetLastError()));
  WaitForSingleObject(t, INFINITE);
  win32::Close(t);
  if (job.used > job.limit) {
    // Past the painted bytes the measure stops: the work took at least that much.
    const char* atLeast = job.used >= job.painted + kBelowFrame ? "at least " : "";
    return zum::Fail(std::string("the work took ") + atLeast + std::to_string(job.used) + " bytes of stack, more than " +
                     std::to_string(job.limit));
  }
  return {};
}

zum::Result<std::string> MakeDeepChain(std::string_view dir, size_t levels, const std::vector<std::string>& names) {
  std::string bottom(dir), rel;
  for (size_t i = 0; i < levels; i++) {
    bottom += "\\d";
    rel += i == 0 ? "d" : "/d";
  }
  if (auto fn = wineUnixName()) {
    std::string unix = unixName(fn, std::string(dir));
    if (unix.empty()) return zum::Fail("no Unix name for " + std::string(dir));
    std::string command = "cd \\\"$A\\\"";
    if (levels > 0) command += " && mkdir -p \\\"$B\\\" && cd \\\"$B\\\"";
    for (auto& n : names) command += " && printf x > \\\"" + n + "\\\"";
    if (auto r = runUnix(fn, command, unix, rel, std::string(dir) + ".chain"); !r) return std::unexpected(r.error());
    return bottom;
  }
  if (auto r = MakeDirs(bottom); !r) return std::unexpected(r.error());
  for (auto& n : names) {
    if (auto r = WriteFileAtomic(bottom + "\\" + n, "x"); !r) return std::unexpected(r.error());
  }
  return bottom;
}

zum::Status RemoveDeepChain(std::string_view dir, const std::vector<std::string>&) {
  return RemoveAll(path::Join(dir, "d"));
}

size_t PathRoomBelow(std::string_view dir) {
  if (auto fn = wineUnixName()) {
    size_t used = unixName(fn, std::string(dir)).size();
    return used + 1 >= 4096 ? 0 : 4095 - used;
  }
  size_t used = win32::Widen("\\\\?\\" + std::string(dir)).size();
  return used >= 32767 ? 0 : 32767 - used;
}

zum::Status MakeLink(std::string_view target, std::string_view link) {
  if (auto fn = wineUnixName()) {
    std::string unixTarget =
        path::IsAbs(target) ? unixName(fn, std::string(target)) : path::ToSlash(target, path::Flavor::Windows);
    std::string unixLink = unixName(fn, std::string(link));
    if (unixTarget.empty() || unixLink.empty()) return zum::Fail("no Unix name for the link " + std::string(link));
    return runUnix(fn, "ln -s \\\"$A\\\" \\\"$B\\\"", unixTarget, unixLink, std::string(link));
  }
  std::string abs = path::IsAbs(target) ? std::string(target) : path::Join(path::Dir(link), target);
  auto st = Stat(abs);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (st && st->IsDir()) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(win32::Widen(link).c_str(), win32::Widen(path::FromSlash(target)).c_str(), flags)) {
    return std::unexpected(win32::PathError("symlink", link, GetLastError()));
  }
  return {};
}

}  // namespace sys::testing

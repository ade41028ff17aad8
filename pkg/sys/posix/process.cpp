/*
 * Starts child processes and gives the parent pipes to their streams, waits with deadlines and
 * ways to end them. Process::Start spawns the child in a process group of its own, passes its
 * state to a detached reap thread and wraps the parent's pipe ends in Pipe and Writer. That thread
 * and the Process share a ChildState, where the exit is published to Wait and WaitUntil and whose
 * mutex the signalling methods take. Pipe and Writer each poll a second, wake-up pipe beside the
 * data, which is how another thread ends a blocked Read or Write.
 */
#include "pkg/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace sys {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// Leaves -1 behind, so closing the same variable again does nothing; the error paths of Start lean
// on this.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The read end and a wake-up pipe that Cancel writes to.
struct Pipe::Impl {
  int fd = -1;
  int wake[2] = {-1, -1};
  ~Impl() {
    closeFd(fd);
    closeFd(wake[0]);
    closeFd(wake[1]);
  }
};

Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipe::~Pipe() = default;

// Returns 0 both at the end of the stream and after Cancel. The wake byte is never read back, so a
// cancelled pipe stays cancelled: later calls return 0 at once, even with data waiting.
zum::Result<size_t> Pipe::Read(char* buf, size_t n) {
  for (;;) {
    pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return zum::Fail("read pipe: " + errnoText(errno));
    }
    if (fds[1].revents) return 0;
    ssize_t got = ::read(impl_->fd, buf, n);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return zum::Fail("read pipe: " + errnoText(errno));
    }
    return static_cast<size_t>(got);
  }
}

void Pipe::Cancel() {
  char c = 1;
  // A full wake pipe already wakes every reader.
  [[maybe_unused]] auto r = ::write(impl_->wake[1], &c, 1);
}

// The non-blocking write end, a wake-up pipe that Close writes to, and a mutex that keeps Close
// from closing the descriptor under a running Write.
struct Writer::Impl {
  int fd = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> closed{false};
  std::mutex mu;
  ~Impl() {
    closeFd(fd);
    closeFd(wake[0]);
    closeFd(wake[1]);
  }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::~Writer() { Close(); }

namespace {

// A write to a pipe whose reader has gone raises SIGPIPE: block it on this thread and take back
// the one that the write raised, so the program's handling of the signal stays as it was.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to take, so it is left for the
  // program.
  const bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t r = ::write(fd, p, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    // A zero timeout takes the pending signal without ever waiting for one.
    timespec zero{0, 0};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Write tells a full pipe from a failure by errno, which the signal calls above may have
  // changed.
  errno = e;
  return r;
}

}  // namespace

// Holding mu for the whole call keeps the data of two writers from mixing. The deadline is looked
// at only when the pipe is full, so data that fits is written even after it. On a timeout or error
// a part may already have been sent, and the result does not say how much.
zum::Status Writer::Write(std::string_view data, std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lk(impl_->mu);
  size_t done = 0;
  while (done < data.size()) {
    if (impl_->closed) return zum::Fail("write pipe: file already closed");
    ssize_t r = writeNoSigpipe(impl_->fd, data.data() + done, data.size() - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) return zum::Fail("write pipe: " + errnoText(errno));
    // Rounded up, so that 0.4 ms left means a poll of 1 ms and not an early timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(kErrWriteTimeout);
    pollfd fds[2] = {{impl_->fd, POLLOUT, 0}, {impl_->wake[0], POLLIN, 0}};
    // A far deadline may not fit poll's int, so one poll lasts an hour at most and the loop starts
    // another.
    int ms = left.count() > 3600000 ? 3600000 : static_cast<int>(left.count());
    if (::poll(fds, 2, ms) < 0 && errno != EINTR) return zum::Fail("write pipe: " + errnoText(errno));
  }
  return zum::Ok();
}

void Writer::Close() {
  // The flag and the wake byte come before the lock, because a Write waiting in poll holds mu: it
  // wakes, sees closed and leaves. Locking first would wait until that Write finished or timed
  // out. The exchange lets only the first call through.
  if (impl_->closed.exchange(true)) return;
  char c = 1;
  [[maybe_unused]] auto r = ::write(impl_->wake[1], &c, 1);
  std::lock_guard lk(impl_->mu);
  closeFd(impl_->fd);
}

namespace {

// Reaped by a thread of its own, so that waits can have deadlines and Kill never reaches a
// recycled pid: the thread reaps only under the mutex that Kill takes.
struct ChildState {
  pid_t pid = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  // Set before SIGKILL is sent, so that reap can tell our own kill from one that came from
  // elsewhere.
  bool killed = false;
  int64_t code = 0;
  std::optional<zum::Error> error;
};

// Holds its own reference to the state, since the detached thread can outlive the Process.
void reap(std::shared_ptr<ChildState> st) {
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so its pid stays taken. The long
  // wait thus runs without the mutex, and the waitpid under it finds the child already ended.
  while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lk(st->mu);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(st->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) {
    st->error = zum::Error{"wait: " + errnoText(errno), {}};
  } else if (WIFEXITED(status)) {
    st->code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // Signals are reported as a shell does: SIGTERM (15) gives 143 and a foreign SIGKILL (9) gives
    // 137, while our own SIGKILL gives 1.
    st->code = (st->killed && sig == SIGKILL) ? 1 : 128 + sig;
  }
  st->exited = true;
  st->cv.notify_all();
}

// The parent's end of an output pipe; it owns readFd from the call on, also when it fails.
zum::Result<std::unique_ptr<Pipe>> makePipe(int readFd) {
  auto impl = std::make_unique<Pipe::Impl>();
  impl->fd = readFd;
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return zum::Fail("pipe: " + errnoText(errno));
  return std::make_unique<Pipe>(std::move(impl));
}

// The parent's end of the input pipe; it owns writeFd from the call on, also when it fails.
zum::Result<std::unique_ptr<Writer>> makeWriter(int writeFd) {
  auto impl = std::make_unique<Writer::Impl>();
  impl->fd = writeFd;
  // Writer::Write depends on this flag: a blocking write would heed neither the deadline nor
  // Close. The child's read end is not affected.
  if (::fcntl(writeFd, F_SETFL, ::fcntl(writeFd, F_GETFL) | O_NONBLOCK) != 0 ||
      ::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0)
    return zum::Fail("pipe: " + errnoText(errno));
  return std::make_unique<Writer>(std::move(impl));
}

// Entries of addEnv replace those of the same name: FOO=1 in the base and FOO with 2 added leave
// one FOO=2 at the end. The "=" in the prefix keeps FOOBAR from being removed along with FOO.
std::vector<std::string> buildEnv(const ProcessSpec& spec) {
  std::vector<std::string> env;
  env = spec.env ? *spec.env : Environ();
  for (const auto& [name, value] : spec.addEnv) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

}  // namespace

struct Process::Impl {
  std::shared_ptr<ChildState> st;
  std::unique_ptr<Pipe> out;
  std::unique_ptr<Pipe> err;
  // Stays null without pipeStdin, and Stdin then returns null.
  std::unique_ptr<Writer> in;
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::~Process() = default;

zum::Result<std::unique_ptr<Process>> Process::Start(const ProcessSpec& spec) {
  if (spec.argv.empty()) return zum::Fail("start process: no program");
  const std::string& prog = spec.argv[0];

  int outP[2] = {-1, -1}, errP[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of other children started meanwhile, which would hold back the
  // end of the stream; the copies that dup2 makes on 0, 1 and 2 lose the flag.
  if (::pipe2(outP, O_CLOEXEC) != 0) return zum::Fail("pipe: " + errnoText(errno));
  if (::pipe2(errP, O_CLOEXEC) != 0) {
    int e = errno;
    closeFd(outP[0]), closeFd(outP[1]);
    return zum::Fail("pipe: " + errnoText(e));
  }
  int inP[2] = {-1, -1};
  if (spec.pipeStdin && ::pipe2(inP, O_CLOEXEC) != 0) {
    int e = errno;
    closeFd(outP[0]), closeFd(outP[1]), closeFd(errP[0]), closeFd(errP[1]);
    return zum::Fail("pipe: " + errnoText(e));
  }
  auto closeAll = [&] {
    closeFd(outP[0]), closeFd(outP[1]), closeFd(errP[0]), closeFd(errP[1]), closeFd(inP[0]), closeFd(inP[1]);
  };

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (spec.pipeStdin)
    posix_spawn_file_actions_adddup2(&fa, inP[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // With shareOutput the child writes to the parent's own stdout and stderr. The pipes exist all
  // the same, but nobody holds their write ends after the start, so reading them gives the end of
  // the stream.
  if (!spec.shareOutput) {
    posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
  }
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
  // Group 0 means a new group whose id is the child's pid, which is why killpg can be given
  // st.pid.
  posix_spawnattr_setpgroup(&attr, 0);
  // A blocked or ignored signal would be inherited across the exec. The child starts with nothing
  // blocked and with SIGPIPE at its default.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = spec.argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  // The list has to be complete before pointers into it are taken, and both lists must stay
  // unchanged until posix_spawn returns.
  std::vector<std::string> env = buildEnv(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    // posix_spawn reports one errno for both the folder change and the exec: tell them apart.
    struct stat sb;
    if (!spec.cwd.empty() && (::stat(spec.cwd.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)))
      return zum::Fail(fmt::format("chdir {}: {}", spec.cwd, errnoText(rc)));
    return zum::Fail(fmt::format("start {}: {}", prog, errnoText(rc)));
  }
  // The child has its own copies now. An outP[1] left open here would keep Stdout from ever
  // reaching its end, and an open inP[0] would hide from Stdin that the child has gone.
  closeFd(outP[1]);
  closeFd(errP[1]);
  closeFd(inP[0]);

  auto impl = std::make_unique<Impl>();
  impl->st = std::make_shared<ChildState>();
  impl->st->pid = pid;
  std::thread(reap, impl->st).detach();

  // Without its pipes the child is of no use: it is killed and waited for.
  auto fail = [&](const zum::Error& e) {
    closeAll();
    Process p(std::move(impl));
    (void)p.KillTree();
    return std::unexpected(e);
  };
  // makePipe owns the descriptor from here on, even when it fails; the -1 left in the slot keeps
  // closeAll from closing it a second time.
  auto out = makePipe(std::exchange(outP[0], -1));
  if (!out) return fail(out.error());
  impl->out = std::move(*out);
  auto errPipe = makePipe(std::exchange(errP[0], -1));
  if (!errPipe) return fail(errPipe.error());
  impl->err = std::move(*errPipe);
  if (spec.pipeStdin) {
    auto in = makeWriter(std::exchange(inP[1], -1));
    if (!in) return fail(in.error());
    impl->in = std::move(*in);
  }
  return std::make_unique<Process>(std::move(impl));
}

int64_t Process::Pid() const { return impl_->st->pid; }
Pipe& Process::Stdout() { return *impl_->out; }
Pipe& Process::Stderr() { return *impl_->err; }
Writer* Process::Stdin() { return impl_->in.get(); }

// exited is never reset, so this may be called again, or from several threads, with the same
// answer.
zum::Result<int64_t> Process::Wait() {
  auto& st = *impl_->st;
  std::unique_lock lk(st.mu);
  st.cv.wait(lk, [&] { return st.exited; });
  if (st.error) return std::unexpected(*st.error);
  return st.code;
}

// An empty optional means that the deadline passed with the exit not yet recorded, which is no
// error; the caller may wait again.
zum::Result<std::optional<int64_t>> Process::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  auto& st = *impl_->st;
  std::unique_lock lk(st.mu);
  if (!st.cv.wait_until(lk, deadline, [&] { return st.exited; })) return std::optional<int64_t>{};
  if (st.error) return std::unexpected(*st.error);
  return std::optional<int64_t>{st.code};
}

// Only sends the signal: the exit shows up later through Wait. A child that has already gone
// counts as success.
zum::Status Process::Kill() {
  auto& st = *impl_->st;
  std::lock_guard lk(st.mu);
  if (st.exited) return zum::Ok();
  st.killed = true;
  if (::kill(st.pid, SIGKILL) != 0 && errno != ESRCH) return zum::Fail("kill: " + errnoText(errno));
  return zum::Ok();
}

zum::Status Process::KillTree() {
  auto& st = *impl_->st;
  std::lock_guard lk(st.mu);
  if (!st.exited) st.killed = true;
  // The group outlives its leader while programs it started still run.
  if (::killpg(st.pid, SIGKILL) != 0 && errno != ESRCH) return zum::Fail("kill: " + errnoText(errno));
  return zum::Ok();
}

// Signals the child alone, not its group, and leaves killed false, so a child that dies of it
// reports 143.
zum::Status Process::AskToEnd() {
  auto& st = *impl_->st;
  std::lock_guard lk(st.mu);
  if (st.exited) return zum::Ok();
  if (::kill(st.pid, SIGTERM) != 0 && errno != ESRCH) return zum::Fail("kill: " + errnoText(errno));
  return zum::Ok();
}

// Unlike KillTree, sends nothing once the child has been reaped, so programs left in its group go
// on running.
zum::Status Process::ForceEndTree() {
  auto& st = *impl_->st;
  std::lock_guard lk(st.mu);
  if (st.exited) return zum::Ok();
  st.killed = true;
  if (::killpg(st.pid, SIGKILL) != 0 && errno != ESRCH) return zum::Fail("kill: " + errnoText(errno));
  return zum::Ok();
}

std::string ShellPath() { return "/bin/sh"; }

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace sys

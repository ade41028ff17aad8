/*
 * Starts a program in its own session with its standard streams on /dev/null, and still tells the
 * caller when the start failed. The caller waits for the middle process, then reads the pipe: an
 * errno value means failure, while end of file means that exec closed the last write end.
 */
#include "pkg/sys/detached.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace sys {

namespace {

// Uses _exit, so that exit handlers and stdio buffers copied from the parent do not run or flush
// in the child.
void reportAndExit(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
  _exit(127);
}

}  // namespace

// Twice forked: the middle process ends at once, so the program is adopted by init and never
// becomes our zombie. The grandchild reports a failed chdir or exec through a close-on-exec pipe.
zum::Status StartDetached(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty() || argv[0].empty()) return zum::Fail("start: no program");
  // The argument array is built before the fork, because allocating in the child of a threaded
  // process can deadlock.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return zum::Fail("start " + argv[0] + ": " + std::strerror(errno));

  pid_t mid = ::fork();
  if (mid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return zum::Fail("start " + argv[0] + ": " + std::strerror(err));
  }
  if (mid == 0) {
    ::setsid();
    pid_t pid = ::fork();
    if (pid < 0) reportAndExit(report[1], errno);
    if (pid > 0) _exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) reportAndExit(report[1], errno);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != report[1]) ::close(fd);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) reportAndExit(report[1], errno);
    ::execve(args[0], args.data(), environ);
    reportAndExit(report[1], errno);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // The parent's write end must be closed before this read, or end of file would never come.
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    // ENOENT may mean the folder or the program, so the message names the folder too.
    std::string where = !cwd.empty() && err == ENOENT ? " in " + cwd : "";
    return zum::Fail("start " + argv[0] + where + ": " + std::strerror(err));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return zum::Fail("start " + argv[0] + ": cannot fork");
  return zum::Ok();
}

}  // namespace sys

/*
 * Keeps one process per id running and lets later launches hand it their arguments and current
 * folder. AcquireInstance tries a non-blocking flock on a lock file; the winner binds a Unix
 * socket beside it and gets a PosixLock, whose thread serves that socket. A later launch finds the
 * lock taken, sends its encoded launch through handOver, waits for "ok" and returns a null pointer
 * as its success. The flock alone decides who is first, so the socket file is removed or bound
 * only while the lock is held.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pkg/sys/instance.h"

namespace sys {

namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folder of the lock and socket: XDG_RUNTIME_DIR, else a private folder in /tmp.
zum::Result<std::string> lockDir(const std::string& id) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) return std::string(xdg);
  std::string dir = "/tmp/" + id + "-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return zum::Fail(errnoText("mkdir " + dir));
  struct stat st {};
  // lstat does not follow links, so a link at this path fails the S_ISDIR test below even when it
  // points to a good folder.
  if (lstat(dir.c_str(), &st) != 0) return zum::Fail(errnoText("stat " + dir));
  // Someone else's folder or a link planted there would let another user take our launches.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return zum::Fail(dir + " is not a private folder of this user");
  return dir;
}

bool fillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Equality fails too, since the terminating zero needs a byte: with the 108-byte sun_path of
  // Linux the longest path is 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// send may accept only part of the data, so the view shrinks until it is empty. MSG_NOSIGNAL turns
// a vanished peer into a false return instead of a SIGPIPE.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ends at end of stream, on an error or timeout, or once max is reached, and the caller cannot
// tell which. The size is checked only between reads, so the result can exceed max by up to 4095
// bytes.
std::string readAll(int fd, size_t max) {
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class PosixLock : public InstanceLock {
 public:
  PosixLock(int lockFd, int listenFd, std::string sockPath, std::function<void(SecondLaunch)> onSecond)
      : lockFd_(lockFd), listenFd_(listenFd), sockPath_(std::move(sockPath)), onSecond_(std::move(onSecond)) {
    // Without a wake pipe serve falls back to looking at stop_ every 200 ms.
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~PosixLock() override {
    // The flag goes first, so that the woken thread finds it set; the descriptors are closed only
    // after the join, when serve can no longer use them.
    stop_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::unlink(sockPath_.c_str());
    ::close(listenFd_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
    ::close(lockFd_);  // releases the flock
  }

 private:
  // Clients are served one after another, and onSecond_ runs on this thread too: a slow callback
  // holds up the next launch and the destructor. The callback must not destroy the lock, as the
  // thread would then join itself.
  void serve() {
    while (!stop_) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 200);
      if (stop_) return;
      if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that connects and stays silent would block the thread for good; each read gives
      // up after 5 seconds.
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string msg = readAll(c, 1 << 20);
      auto launch = DecodeLaunch(msg);
      writeAll(c, "ok");
      ::close(c);
      if (launch && onSecond_) onSecond_(std::move(*launch));
    }
  }
  int lockFd_, listenFd_;
  int wake_[2] = {-1, -1};
  std::string sockPath_;
  std::function<void(SecondLaunch)> onSecond_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

zum::Status handOver(const std::string& sockPath, const std::string& msg) {
  sockaddr_un addr;
  if (!fillAddr(sockPath, addr)) return zum::Fail("socket path too long: " + sockPath);
  // The first instance may hold the lock without listening yet: try for a few seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return zum::Fail(errnoText("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // The shutdown marks the end of the message: serve reads up to the end of the stream before
      // it answers.
      bool ok = writeAll(fd, msg) && ::shutdown(fd, SHUT_WR) == 0;
      std::string ack = ok ? readAll(fd, 16) : "";
      ::close(fd);
      if (ack == "ok") return zum::Ok();
      return zum::Fail("the running instance did not take the launch");
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) return zum::Fail(errnoText("connect " + sockPath));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string currentDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

zum::Result<std::unique_ptr<InstanceLock>> AcquireInstance(const std::string& id, const std::vector<std::string>& args,
                                                          std::function<void(SecondLaunch)> onSecond) {
  auto dir = lockDir(id);
  if (!dir) return std::unexpected(dir.error());
  const std::string lockPath = *dir + "/" + id + ".lock";
  const std::string sockPath = *dir + "/" + id + ".sock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return zum::Fail(errnoText("open " + lockPath));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may change errno, which decides between "already running" and a real
    // failure.
    int err = errno;
    ::close(lockFd);
    if (err != EWOULDBLOCK) return zum::Fail("lock " + lockPath + ": " + std::strerror(err));
    auto st = handOver(sockPath, EncodeLaunch({args, currentDir()}));
    if (!st) return std::unexpected(st.error());
    return std::unique_ptr<InstanceLock>();
  }
  sockaddr_un addr;
  if (!fillAddr(sockPath, addr)) {
    ::close(lockFd);
    return zum::Fail("socket path too long: " + sockPath);
  }
  ::unlink(sockPath.c_str());  // left by a crashed instance; we hold the lock now
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind creates the socket file under the umask, and 0077 keeps other users out of it. The mask
  // belongs to the whole process, so it is put back right after.
  mode_t old = ::umask(0077);
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0;
  ::umask(old);
  if (!ok) {
    std::string msg = errnoText("listen " + sockPath);
    if (fd >= 0) ::close(fd);
    ::close(lockFd);
    return zum::Fail(msg);
  }
  return std::unique_ptr<InstanceLock>(new PosixLock(lockFd, fd, sockPath, std::move(onSecond)));
}

}  // namespace sys

/*
 * Helpers for tests that need a chosen stack size, very deep directory trees, set times or
 * symbolic links. The deep-chain pair walks from one directory descriptor to the next with
 * relative calls, so the length of the full path does not limit it. RemoveDeepChain undoes
 * MakeDeepChain when given the same dir and names.
 */
#include "pkg/sys/testing.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "pkg/sys/fileops.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/posix/oserror.h"
#include "pkg/sys/testingimpl.h"

namespace sys::testing {

std::optional<zum::Status> impl::RemoveAllOnHost(std::string_view) { return std::nullopt; }

bool UnderWine() { return false; }

zum::Status RunWithStack(size_t stackBytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return zum::Fail("thread attributes: " + posix::ErrnoText(e));
  int e = ::pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t t{};
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The new thread gets only a pointer to fn, which stays valid because the join below ends before
  // this function returns. e carries the first failure past the destroy call.
  if (e == 0) e = ::pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn));
  ::pthread_attr_destroy(&attr);
  if (e != 0) return zum::Fail("start a thread: " + posix::ErrnoText(e));
  ::pthread_join(t, nullptr);
  return {};
}

zum::Result<std::string> MakeDeepChain(std::string_view dir, size_t levels, const std::vector<std::string>& names) {
  std::string bottom(dir);
  int fd = ::open(bottom.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(posix::PathError("open", dir, errno));
  auto fail = [&](const char* op) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(posix::PathError(op, bottom, err));
  };
  for (size_t i = 0; i < levels; i++) {
    // A level left by an earlier run is entered and used again.
    if (::mkdirat(fd, "d", 0755) != 0 && errno != EEXIST) return fail("mkdir");
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return fail("open");
    ::close(fd);
    fd = next;
    bottom += "/d";
  }
  for (auto& n : names) {
    int f = ::openat(fd, n.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0 || ::write(f, "x", 1) != 1) {
      if (f >= 0) ::close(f);
      return fail("write");
    }
    ::close(f);
  }
  ::close(fd);
  return bottom;
}

zum::Status RemoveDeepChain(std::string_view dir, const std::vector<std::string>& names) {
  int fd = ::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(posix::PathError("open", dir, errno));
  size_t depth = 0;
  // Goes down until no further "d" opens; depth then says how many levels the loop below must
  // climb.
  for (int next; (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; depth++) {
    ::close(fd);
    fd = next;
  }
  zum::Status out;
  auto note = [&](const char* op, const std::string& name) {
    // Keeps the first error while the removal goes on.
    if (out) out = std::unexpected(posix::PathError(op, std::string(dir) + " (" + std::to_string(depth) + " levels down) " + name, errno));
  };
  for (auto& n : names)
    if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) note("remove", n);
  for (; depth > 0; depth--) {
    // A directory can be removed only from its parent, so each round steps up before it unlinks
    // the "d" it came from. dir itself stays.
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) {
      note("open", "..");
      break;
    }
    ::close(fd);
    fd = up;
    if (::unlinkat(fd, "d", AT_REMOVEDIR) != 0) note("remove", "d");
  }
  ::close(fd);
  return out;
}

// PATH_MAX counts the ending NUL: with 4096 and a dir of 100 bytes, 3995 remain, including any
// separator. The test keeps the unsigned subtraction from wrapping.
size_t PathRoomBelow(std::string_view dir) { return dir.size() + 1 >= PATH_MAX ? 0 : PATH_MAX - 1 - dir.size(); }

zum::Status SetModTime(std::string_view p, int64_t mtime_ns) { return sys::SetModTime(p, mtime_ns); }

zum::Status MakeLink(std::string_view target, std::string_view link) {
  if (::symlink(std::string(target).c_str(), std::string(link).c_str()) != 0) {
    return std::unexpected(posix::PathError("symlink", link, errno));
  }
  return {};
}

}  // namespace sys::testing

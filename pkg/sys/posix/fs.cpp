/*
 * Looks up, reads, replaces and removes files by path. ReadFile loads a whole regular file.
 * WriteFileAtomic fills a temporary file and renames it over the target, so a reader opening the
 * path finds the old content or the new, not a part. Both keep their descriptor in an Fd, which
 * closes it on early returns.
 */
#include "pkg/sys/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/sys/fsimpl.h"
#include "pkg/sys/posix/fileinfo.h"
#include "pkg/sys/posix/oserror.h"

namespace sys {

namespace {

// Closes its descriptor at the end of the scope. It must not be copied, as both copies would close
// the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Describes a link itself, whereas Stat describes what it points to and fails when the target is
// gone.
zum::Result<FileInfo> Lstat(std::string_view p) {
  struct stat st {};
  std::string s(p);
  if (::lstat(s.c_str(), &st) != 0) return std::unexpected(posix::PathError("lstat", p, errno));
  return posix::InfoOf(st);
}

zum::Result<FileInfo> Stat(std::string_view p) {
  struct stat st {};
  std::string s(p);
  if (::stat(s.c_str(), &st) != 0) return std::unexpected(posix::PathError("stat", p, errno));
  return posix::InfoOf(st);
}

zum::Result<std::string> RealPath(std::string_view p) {
  std::string s(p);
  // With a null buffer realpath allocates the result, which has to be freed here.
  char* r = ::realpath(s.c_str(), nullptr);
  if (!r) return std::unexpected(posix::PathError("realpath", p, errno));
  std::string out(r);
  std::free(r);
  return out;
}

namespace fsimpl {

// Creates p but names shown in the error, so the two may differ. An existing path is reported as
// an error.
zum::Status mkdirOne(const std::string& p, std::string_view shown, uint32_t mode) {
  if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(posix::PathError("mkdir", shown, errno));
  return {};
}

zum::Error notADir(std::string_view p) { return posix::PathError("mkdir", p, ENOTDIR); }

}  // namespace fsimpl

zum::Result<std::string> ReadFile(std::string_view p) {
  std::string s(p);
  Fd f;
  // Non-blocking open so that a FIFO cannot hang us; the type is checked before reading.
  f.fd = ::open(s.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return std::unexpected(posix::PathError("open", p, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(posix::PathError("stat", p, errno));
  // A folder can be opened for reading, so it is caught here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(posix::PathError("read", p, EISDIR));
  if (!S_ISREG(st.st_mode)) return zum::Fail("read " + s + ": not a regular file");
  int fl = ::fcntl(f.fd, F_GETFL);
  if (fl >= 0) ::fcntl(f.fd, F_SETFL, fl & ~O_NONBLOCK);
  std::string out;
  // The size is only a hint: the loop reads to the end, so a file that has grown since is still
  // read whole.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix::PathError("read", p, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

zum::Status WriteFileAtomic(std::string_view p, std::string_view data, uint32_t mode) {
  std::string target = fsimpl::replaceTarget(p);
  std::string tmp;
  Fd f;
  for (int attempt = 0; attempt < 10 && f.fd < 0; attempt++) {
    auto name = fsimpl::tempSibling(target);
    if (!name) return std::unexpected(name.error());
    tmp = *name;
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    // Only a name already taken leads to another round, up to ten in all.
    if (f.fd < 0 && errno != EEXIST) return std::unexpected(posix::PathError("open", tmp, errno));
  }
  if (f.fd < 0) return std::unexpected(posix::PathError("open", tmp, EEXIST));
  // Cleans up after a failed step. The caller passes errno in, since close and unlink may change
  // it, and setting -1 keeps Fd from closing again.
  auto fail = [&](const char* op, int err) {
    ::close(f.fd);
    f.fd = -1;
    ::unlink(tmp.c_str());
    return std::unexpected(posix::PathError(op, tmp, err));
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete content.
  if (::fsync(f.fd) != 0) return fail("sync", errno);
  int fd = f.fd;
  // Taken out of the Fd first, so that the descriptor is closed once even when close fails.
  f.fd = -1;
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(posix::PathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(posix::PathError("rename", target, err));
  }
  return {};
}

zum::Status Remove(std::string_view p) {
  std::string s(p);
  if (::unlink(s.c_str()) == 0) return {};
  int err = errno;
  // unlink does not remove folders, so rmdir gets its turn; it takes only empty ones.
  if (::rmdir(s.c_str()) == 0) return {};
  int err2 = errno;
  // Report the error that fits what the path is.
  if (err2 != ENOTDIR) err = err2;
  return std::unexpected(posix::PathError("remove", p, err));
}

}  // namespace sys

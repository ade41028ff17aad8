/*
 * Reads regular files through an open descriptor and refuses other kinds. Open hands the
 * descriptor to an Impl, which the other methods use until Close sets it to -1. Read and Seek
 * share the file's position, while ReadAt takes its own offset and leaves that position alone.
 */
#include "pkg/sys/fileio.h"
#include "pkg/sys/posix/fileinfo.h"
#include "pkg/sys/posix/oserror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace sys {

namespace {

zum::Error notRegular(const std::string& path) {
  return zum::Wrap(kErrNotRegular, "open " + path + ": not a regular file");
}

}  // namespace

struct FileReader::Impl {
  int fd = -1;
  std::string path;
};

FileReader::FileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::FileReader(FileReader&&) noexcept = default;
FileReader& FileReader::operator=(FileReader&&) noexcept = default;
FileReader::~FileReader() { Close(); }

zum::Result<FileReader> FileReader::Open(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted. Checking first avoids opening a
  // device or FIFO, which can have side effects.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(posix::PathError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular(path));
  // Non-blocking, so that a FIFO swapped in after the check cannot hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(posix::PathError("open", path, errno));
  // The path may name another file by now, so the descriptor itself is checked again.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(notRegular(path));
  }
  // The flag was needed only for the open; reads go back to blocking mode.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->path = path;
  return FileReader(std::move(impl));
}

zum::Result<FileInfo> FileReader::Stat() const {
  struct stat st {};
  if (::fstat(impl_->fd, &st) != 0) return std::unexpected(posix::PathError("stat", impl_->path, errno));
  return posix::InfoOf(st);
}

zum::Result<std::string> FileReader::FinalPath() const {
  // This link gives the file's present path, with links resolved and later renames taken into
  // account.
  std::string link = "/proc/self/fd/" + std::to_string(impl_->fd);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(posix::PathError("realpath", impl_->path, errno));
  // A result that fills the buffer may be cut short, so it becomes empty and is refused below.
  buf.resize(static_cast<size_t>(n) < buf.size() ? static_cast<size_t>(n) : 0);
  // The text must name this very file: not cut short, not the note of a file removed meanwhile.
  struct stat mine {}, named {};
  // Device and inode must both agree. lstat is used so that a link now standing at that name does
  // not pass for the file.
  if (buf.empty() || buf[0] != '/' || ::fstat(impl_->fd, &mine) != 0 || ::lstat(buf.c_str(), &named) != 0 ||
      mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) {
    return zum::Fail("realpath " + impl_->path + ": the open file has no path");
  }
  return buf;
}

// May return fewer bytes than asked, and 0 at the end of the file, so callers need to look at the
// count.
zum::Result<size_t> FileReader::ReadAt(char* buf, size_t n, int64_t off) const {
  for (;;) {
    ssize_t r = ::pread(impl_->fd, buf, n, static_cast<off_t>(off));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return std::unexpected(posix::PathError("read", impl_->path, errno));
  }
}

zum::Result<size_t> FileReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(impl_->fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return std::unexpected(posix::PathError("read", impl_->path, errno));
  }
}

zum::Status FileReader::Seek(int64_t off) {
  if (::lseek(impl_->fd, static_cast<off_t>(off), SEEK_SET) < 0) return std::unexpected(posix::PathError("seek", impl_->path, errno));
  return {};
}

void FileReader::Close() {
  // A moved-from reader has no Impl and a closed one has -1, so the destructor can call this in
  // either state.
  if (impl_ && impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

}  // namespace sys

/*
 * Writes files through FileWriter and changes the name, mode or time of existing paths.
 * CreateTemp, CreateNew and OpenAppend each put a descriptor and its path into an Impl, which
 * closes the descriptor when destroyed. That close drops its error, so a caller who needs to know
 * the outcome calls Close. Afterwards Path still works, but Write of any data and Truncate fail on
 * the descriptor -1.
 */
#include "pkg/sys/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "pkg/sys/path.h"
#include "pkg/sys/posix/oserror.h"
#include "pkg/sys/random.h"

namespace sys {

// The file closes with its Impl, so a writer moved over another closes the other's file.
struct FileWriter::Impl {
  int fd = -1;
  std::string path;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::FileWriter(FileWriter&&) noexcept = default;
FileWriter& FileWriter::operator=(FileWriter&&) noexcept = default;
FileWriter::~FileWriter() = default;

zum::Result<FileWriter> FileWriter::CreateTemp(std::string_view dir, std::string_view prefix, uint32_t mode) {
  for (int attempt = 0; attempt < 10000; attempt++) {
    auto rnd = RandomBytes(4);
    if (!rnd) return std::unexpected(rnd.error());
    uint32_t v = 0;
    // Joins the bytes with the first one highest: 0, 0, 1, 2 give 258, which follows the prefix in
    // the name. Going through unsigned char keeps bytes above 127 from being sign-extended.
    for (unsigned char ch : *rnd) v = (v << 8) | ch;
    std::string name = path::Join(dir, std::string(prefix) + std::to_string(v));
    // O_EXCL checks and creates in one step, so two processes cannot both get the same name.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
      auto impl = std::make_unique<Impl>();
      impl->fd = fd;
      impl->path = name;
      return FileWriter(std::move(impl));
    }
    // Only a name already taken is worth another try; a missing folder, for instance, would fail
    // each time.
    if (errno != EEXIST) return std::unexpected(posix::PathError("open", name, errno));
  }
  return zum::Fail("createtemp " + std::string(dir) + ": too many attempts");
}

zum::Result<FileWriter> FileWriter::CreateNew(std::string_view p, uint32_t mode) {
  std::string name(p);
  // An existing file is an error here and keeps its content.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(posix::PathError("open", name, errno));
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->path = name;
  return FileWriter(std::move(impl));
}

zum::Result<FileWriter> FileWriter::OpenAppend(std::string_view p) {
  std::string s(p);
  // Without O_CREAT a missing file is an error. O_APPEND puts each write at the current end, even
  // when others write to the file too.
  int fd = ::open(s.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(posix::PathError("open", p, errno));
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->path = s;
  return FileWriter(std::move(impl));
}

const std::string& FileWriter::Path() const { return impl_->path; }

zum::Status FileWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(impl_->fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix::PathError("write", impl_->path, errno));
    }
    // write may take only part of the data. If a later round fails, the earlier parts stay in the
    // file.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

zum::Status FileWriter::Truncate(int64_t size) {
  // Changes the length but not the write position: after a cut, a writer from OpenAppend goes on
  // at the new end, while others leave a gap of zeros.
  if (::ftruncate(impl_->fd, static_cast<off_t>(size)) != 0)
    return std::unexpected(posix::PathError("truncate", impl_->path, errno));
  return {};
}

zum::Status FileWriter::Close() {
  if (impl_->fd < 0) return zum::Fail("close " + impl_->path + ": file already closed");
  int fd = impl_->fd;
  // Cleared before the close, so that a failed close is not repeated on a number that may already
  // belong to another file.
  impl_->fd = -1;
  if (::close(fd) != 0) return std::unexpected(posix::PathError("close", impl_->path, errno));
  return {};
}

zum::Status Rename(std::string_view from, std::string_view to, bool /*replace*/) {
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    // Saved first, because building the message can change errno.
    int err = errno;
    return std::unexpected(zum::Error{"rename " + std::string(from) + " " + std::string(to) + ": " +
                                          posix::ErrnoText(err),
                                      posix::ErrnoKind(err)});
  }
  return {};
}

zum::Status Chmod(std::string_view p, uint32_t mode) {
  if (::chmod(std::string(p).c_str(), static_cast<mode_t>(mode & 07777)) != 0)
    return std::unexpected(posix::PathError("chmod", p, errno));
  return {};
}

zum::Status SetModTime(std::string_view p, int64_t mtime_ns) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  // Leaves the access time as it is.
  ts[0].tv_nsec = UTIME_OMIT;
  // Splits nanoseconds into seconds and rest: 1500000000 gives 1 s and 500000000 ns.
  ts[1].tv_sec = mtime_ns / 1000000000;
  ts[1].tv_nsec = mtime_ns % 1000000000;
  if (::utimensat(AT_FDCWD, std::string(p).c_str(), ts, 0) != 0) {
    return std::unexpected(posix::PathError("utimensat", p, errno));
  }
  return {};
}

}  // namespace sys

#pragma once
// Reading files without ever blocking on a FIFO or a device: the type is checked before opening.
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/sys/fs.h"

namespace sys {

// Identity of an open refused because the path is no regular file.
inline const zum::Error kErrNotRegular{"not a regular file", "sys.not-regular"};

// A regular file open for reading.
class FileReader {
 public:
  FileReader(FileReader&&) noexcept;
  FileReader& operator=(FileReader&&) noexcept;
  ~FileReader();

  // Opens path (links followed) for reading. Anything but a regular file is refused with
  // kErrNotRegular before it is opened; a missing file fails with kErrNotExist.
  static zum::Result<FileReader> Open(const std::string& path);

  // Information about the open file.
  zum::Result<FileInfo> Stat() const;
  // Where the open file really is, every link and junction resolved, whatever path led to it:
  // GetFinalPathNameByHandleW of the handle on Windows (without its "\\?\" prefix), the
  // file descriptor's entry in /proc/self/fd on Linux. Fails where the system cannot say.
  zum::Result<std::string> FinalPath() const;
  // Reads up to n bytes at offset off; 0 means the end of the file.
  zum::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) const;
  // Reads up to n bytes at the current position; 0 means the end of the file.
  zum::Result<size_t> Read(char* buf, size_t n);
  zum::Status Seek(int64_t off);
  void Close();

 private:
  struct Impl;
  explicit FileReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sys

#pragma once
// Reading files without ever blocking on a FIFO or a device: the type is checked before opening.
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/sys/dir.h"

namespace sys {

struct FileStat {
  EntryKind kind = EntryKind::Other;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // nanoseconds since 1970 UTC
};

// Error kind of an open refused because the path is no regular file.
inline constexpr const char* kErrNotRegular = "not_regular";

// Information about path with links followed (the kind is never Link).
// A missing path fails with kind kErrNotExist.
zum::Result<FileStat> StatFollow(const std::string& path);

// A regular file open for reading.
class FileReader {
 public:
  FileReader(FileReader&&) noexcept;
  FileReader& operator=(FileReader&&) noexcept;
  ~FileReader();

  // Opens path (links followed) for reading. Anything but a regular file is refused with kind
  // kErrNotRegular before it is opened; a missing file fails with kind kErrNotExist.
  static zum::Result<FileReader> Open(const std::string& path);

  // Information about the open file.
  zum::Result<FileStat> Stat() const;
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

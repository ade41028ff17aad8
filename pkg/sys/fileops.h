#pragma once
// Writing files through temporary names, renames and permission changes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace sys {

// A file open for writing.
class FileWriter {
 public:
  FileWriter(FileWriter&&) noexcept;
  FileWriter& operator=(FileWriter&&) noexcept;
  ~FileWriter();  // closes without looking at errors

  // Creates a new file in dir named prefix + a random decimal number (another number when the
  // name is taken), with mode where the system has modes.
  static zum::Result<FileWriter> CreateTemp(std::string_view dir, std::string_view prefix, uint32_t mode);
  // Creates a new file at exactly path, with mode where the system has modes; an existing file
  // fails with kErrExist.
  static zum::Result<FileWriter> CreateNew(std::string_view path, uint32_t mode);
  // Opens an existing file for appending; never creates it.
  static zum::Result<FileWriter> OpenAppend(std::string_view path);

  const std::string& Path() const;
  zum::Status Write(std::string_view data);
  // Cuts the file to size; later writes go to its end.
  zum::Status Truncate(int64_t size);
  // Closes the file and reports what the close reported.
  zum::Status Close();

 private:
  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Renames from to to. With replace an existing file at to is replaced; without, Windows refuses
// an existing target (elsewhere the caller checks first).
zum::Status Rename(std::string_view from, std::string_view to, bool replace);

// Sets the permission bits; on Windows only the read-only attribute follows mode & 0200.
zum::Status Chmod(std::string_view path, uint32_t mode);

// Sets the modification time of the path itself (a link is followed), in nanoseconds since
// 1970-01-01 UTC; Windows keeps 100 ns steps.
zum::Status SetModTime(std::string_view path, int64_t mtime_ns);

}  // namespace sys

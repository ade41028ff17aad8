#pragma once
// Directory listing that reports links as links and never follows them.
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/sys/fs.h"

namespace sys {

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::Other;
  bool hasInfo = false;  // false when the entry vanished or could not be looked at meanwhile
  int64_t size = 0;      // as the platform reports it (directories included)
  int64_t mtimeNs = 0;   // modification time, nanoseconds since 1970 UTC
};

// The entries of dir without "." and "..", sorted by name byte-wise. A symbolic link, junction
// or other reparse point (cloud placeholders excepted) is reported as FileKind::Link.
// A missing folder fails with kErrNotExist (IsNotExist).
zum::Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

}  // namespace sys

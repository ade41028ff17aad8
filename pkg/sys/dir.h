#pragma once
// Directory listing that reports links as links and never follows them.
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace sys {

enum class EntryKind { File, Dir, Link, Other };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  bool hasInfo = false;  // false when the entry vanished or could not be looked at meanwhile
  int64_t size = 0;      // as the platform reports it (directories included)
  int64_t mtimeNs = 0;   // modification time, nanoseconds since 1970 UTC
};

// Error kind of a path that does not exist.
inline constexpr const char* kErrNotExist = "not_exist";

// The entries of dir without "." and "..", sorted by name byte-wise. A symbolic link, junction
// or other reparse point (cloud placeholders excepted) is reported as EntryKind::Link.
zum::Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

}  // namespace sys

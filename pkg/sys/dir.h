#pragma once
// Directory listing that reports links as links and never follows them.
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/sys/fs.h"

namespace sys {

// An entry of a folder: its name and what Lstat would tell of it. Without has_info (the entry
// vanished or could not be looked at meanwhile) only the kind may be known, from the listing.
struct DirEntry : FileInfo {
  std::string name;
  bool has_info = false;
};

// The entries of dir without "." and "..", sorted by name byte-wise. A symbolic link, junction
// or other reparse point (cloud placeholders excepted) is reported as FileKind::Link.
// A missing folder fails with kErrNotExist (IsNotExist).
zum::Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

}  // namespace sys

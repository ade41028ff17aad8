#pragma once
// Files: information without and with following links, the real path through links and
// junctions, folder creation, whole-file reads and atomic replacement.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace sys {

enum class FileKind { File, Dir, Link, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970-01-01 UTC
  uint32_t mode = 0;     // Unix permission bits (07777); 0 on Windows

  bool IsDir() const { return kind == FileKind::Dir; }
  bool IsFile() const { return kind == FileKind::File; }
  bool IsLink() const { return kind == FileKind::Link; }
};

// Identity of "does not exist" errors (use IsNotExist to test).
inline const zum::Error kErrNotExist{"file does not exist", "sys.not-exist"};
// Identity of "already exists" errors.
inline const zum::Error kErrExist{"file already exists", "sys.exist"};
// Identity of "access denied" errors.
inline const zum::Error kErrPermission{"permission denied", "sys.permission"};

bool IsNotExist(const zum::Error& e);
bool IsExist(const zum::Error& e);
bool IsPermission(const zum::Error& e);

// Information about the path itself: a link is reported as FileKind::Link and never
// followed. On Windows every reparse point but a cloud placeholder counts as a link.
zum::Result<FileInfo> Lstat(std::string_view path);
// Information about what the path names, following links.
zum::Result<FileInfo> Stat(std::string_view path);

// The absolute path with every link and junction resolved; the path must exist.
zum::Result<std::string> RealPath(std::string_view path);

// Creates the folder and its missing parents (mode where the system has modes). An
// existing folder is fine; an existing file in the way is an error.
zum::Status MakeDirs(std::string_view path, uint32_t mode = 0700);

// The whole content of a regular file.
zum::Result<std::string> ReadFile(std::string_view path);

// Replaces the file's content atomically: a temporary file in the same folder, flushed,
// then renamed over the target. A target that is a link has the file it points at replaced.
zum::Status WriteFileAtomic(std::string_view path, std::string_view data, uint32_t mode = 0600);

// Removes a file, a link (not what it points at) or an empty folder.
zum::Status Remove(std::string_view path);

}  // namespace sys

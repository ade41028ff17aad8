#pragma once
// Files: information without and with following links, the real path through links and
// junctions, folder creation, whole-file reads and atomic replacement.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace sys {

// What a path names. Devices, pipes and sockets are told apart where the system has them.
enum class FileKind { File, Dir, Link, CharDevice, BlockDevice, Fifo, Socket, Other };

// The one record of file information: Lstat, Stat, FileReader::Stat and ReadDir all fill it.
struct FileInfo {
  FileKind kind = FileKind::Other;
  int64_t size = 0;      // bytes, as the system reports them
  int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970-01-01 UTC
  // Permission bits with the set-id and sticky bits (07777). On Windows as the attributes give
  // them: 0666, or 0444 when read-only, for files; 0777 or 0555 for everything else.
  uint32_t mode = 0;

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

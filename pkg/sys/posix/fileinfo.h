/*
 * Turns a stat result into a FileInfo, with the type bits choosing the kind.
 */
#pragma once
// FileInfo from a struct stat.
#include <sys/stat.h>

#include "pkg/sys/fs.h"

namespace sys::posix {

inline FileKind KindOf(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFREG: return FileKind::File;
    case S_IFDIR: return FileKind::Dir;
    case S_IFLNK: return FileKind::Link;
    case S_IFCHR: return FileKind::CharDevice;
    case S_IFBLK: return FileKind::BlockDevice;
    case S_IFIFO: return FileKind::Fifo;
    case S_IFSOCK: return FileKind::Socket;
    default: return FileKind::Other;
  }
}

inline FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.kind = KindOf(st.st_mode);
  fi.size = static_cast<int64_t>(st.st_size);
  // Seconds are scaled and the fraction added: 2 s and 5 ns give 2000000005.
  fi.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Keeps the permission, setuid, setgid and sticky bits and drops the type.
  fi.mode = static_cast<uint32_t>(st.st_mode & 07777);
  return fi;
}

}  // namespace sys::posix

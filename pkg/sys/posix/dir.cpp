/*
 * Lists a folder as entries sorted by name, leaving out "." and "..". Details come from a stat
 * that does not follow links; when it fails, the entry stays in the list with at most the kind
 * that readdir gave. A read error drops the whole list.
 */
#include "pkg/sys/dir.h"
#include "pkg/sys/posix/fileinfo.h"
#include "pkg/sys/posix/oserror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sys {

zum::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(posix::PathError("open", dir, errno));
  // On success the stream owns the descriptor, and closedir closes both.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return std::unexpected(posix::PathError("open", dir, err));
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return std::unexpected(posix::PathError("readdirent", dir, err));
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry ent;
    ent.name = e->d_name;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      static_cast<FileInfo&>(ent) = posix::InfoOf(st);
      ent.has_info = true;
    } else if (e->d_type == DT_DIR) {
      ent.kind = FileKind::Dir;
    } else if (e->d_type == DT_LNK) {
      ent.kind = FileKind::Link;
    } else if (e->d_type == DT_REG) {
      ent.kind = FileKind::File;
    }
    out.push_back(std::move(ent));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace sys

#include "pkg/sys/testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/posix/oserror.h"

namespace sys::testing {

zum::Status RemoveAll(std::string_view p) {
  auto li = Lstat(p);
  if (!li) return IsNotExist(li.error()) ? zum::Status{} : std::unexpected(li.error());
  if (li->IsDir()) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(std::string(p).c_str())) {
      while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    for (const auto& n : names) {
      if (auto r = RemoveAll(path::Join(p, n)); !r) return r;
    }
  }
  return Remove(p);
}

bool UnderWine() { return false; }

zum::Status SetModTime(std::string_view p, int64_t mtime_ns) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = mtime_ns / 1000000000;
  ts[1].tv_nsec = mtime_ns % 1000000000;
  if (::utimensat(AT_FDCWD, std::string(p).c_str(), ts, 0) != 0) {
    return std::unexpected(posix::PathError("utimensat", p, errno));
  }
  return {};
}

zum::Status MakeLink(std::string_view target, std::string_view link) {
  if (::symlink(std::string(target).c_str(), std::string(link).c_str()) != 0) {
    return std::unexpected(posix::PathError("symlink", link, errno));
  }
  return {};
}

}  // namespace sys::testing

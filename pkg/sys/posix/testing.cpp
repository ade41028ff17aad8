#include "pkg/sys/testing.h"

#include <dirent.h>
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

zum::Status MakeLink(std::string_view target, std::string_view link) {
  if (::symlink(std::string(target).c_str(), std::string(link).c_str()) != 0) {
    return std::unexpected(posix::PathError("symlink", link, errno));
  }
  return {};
}

}  // namespace sys::testing

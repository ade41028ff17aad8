#include "pkg/sys/fs.h"

#include "pkg/sys/fsimpl.h"
#include "pkg/sys/path.h"
#include "pkg/sys/random.h"

namespace sys {

bool IsNotExist(const zum::Error& e) { return zum::Is(e, kErrNotExist); }
bool IsExist(const zum::Error& e) { return zum::Is(e, kErrExist); }
bool IsPermission(const zum::Error& e) { return zum::Is(e, kErrPermission); }

zum::Status MakeDirs(std::string_view p, uint32_t mode) {
  if (auto st = Stat(p)) {
    if (st->IsDir()) return {};
    return std::unexpected(fsimpl::notADir(p));
  }
  std::string clean = path::Clean(p);
  std::string parent = path::Dir(clean);
  if (parent != clean && parent != ".") {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  auto made = fsimpl::mkdirOne(clean, p, mode);
  if (!made) {
    // Someone else may have made it meanwhile.
    auto again = Stat(clean);
    if (again && again->IsDir()) return {};
  }
  return made;
}

namespace fsimpl {

std::string replaceTarget(std::string_view p) {
  // Keep a link in place and replace the file it points at.
  if (auto li = Lstat(p); li && li->IsLink()) {
    if (auto real = RealPath(p)) return *real;
  }
  return std::string(p);
}

zum::Result<std::string> tempSibling(const std::string& target) {
  auto suffix = RandomHex(6);
  if (!suffix) return std::unexpected(suffix.error());
  return path::Join(path::Dir(target), "." + path::Base(target) + ".tmp-" + *suffix);
}

}  // namespace fsimpl

}  // namespace sys

#include "pkg/sys/testing.h"

#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/random.h"
#include "pkg/sys/testingimpl.h"
#include "pkg/sys/walk.h"

namespace sys::testing {

zum::Result<std::string> MakeTempDir(std::string_view prefix) {
  auto suffix = RandomHex(8);
  if (!suffix) return std::unexpected(suffix.error());
  std::string dir = path::Join(TempDir(), std::string(prefix) + "-" + *suffix);
  if (auto r = MakeDirs(dir); !r) return std::unexpected(r.error());
  return RealPath(dir);
}

zum::Status RemoveAll(std::string_view p) {
  if (auto host = impl::RemoveAllOnHost(p)) return *host;
  auto li = Lstat(p);
  if (!li) return IsNotExist(li.error()) ? zum::Status{} : std::unexpected(li.error());
  // Whatever is not a folder goes at once, a folder once its contents are gone; a folder that
  // cannot be listed is tried as it is.
  zum::Status out;
  auto remove = [&](const std::string& path) {
    if (auto r = Remove(path); !r && out) out = r;
    return out.has_value();
  };
  Walk(
      std::string(p),
      [&](const WalkEntry& e) {
        if (e.info.kind == FileKind::Dir && !e.err) return WalkStep::Continue;
        return remove(e.path) ? WalkStep::Continue : WalkStep::Stop;
      },
      [&](const WalkEntry& e) { (void)remove(e.path); });
  return out;
}

}  // namespace sys::testing

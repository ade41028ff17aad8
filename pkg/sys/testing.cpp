#include "pkg/sys/testing.h"

#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/random.h"

namespace sys::testing {

zum::Result<std::string> MakeTempDir(std::string_view prefix) {
  auto suffix = RandomHex(8);
  if (!suffix) return std::unexpected(suffix.error());
  std::string dir = path::Join(TempDir(), std::string(prefix) + "-" + *suffix);
  if (auto r = MakeDirs(dir); !r) return std::unexpected(r.error());
  return RealPath(dir);
}

}  // namespace sys::testing

/*
 * Picks the driver's executable by trying sources in a fixed order and returning the first that
 * fits. The override variable is decisive either way: a good value ends the search, a bad one
 * fails it. Otherwise driverCandidates lists full paths by rank, FindDriver tests them in turn,
 * and the search path comes last. Reordering the list changes which of several installed drivers
 * wins.
 */
#include "pkg/cua/cua.h"

#include <vector>

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/shellenv/shellenv.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"

namespace cua {

namespace {

constexpr const char* kEnvDriver = "ZUM_CUA_DRIVER";
constexpr const char* kTextBadEnv = "环境变量 {} 指向的驱动不存在或不可执行: {}";
constexpr const char* kTextNotFound = "未找到 cua-driver（平台 {}）：装驱动、或设 {} 指向它";
// The Windows program always looks up the Windows places.
constexpr const char* kSystem = "windows";

// A failed Stat counts as no file, and a folder bearing the driver's name is refused.
bool isDriverFile(const std::string& path) {
  auto info = sys::Stat(path);
  return info && !info->IsDir();
}

std::vector<std::string> driverCandidates() {
  using sys::path::Join;
  std::vector<std::string> out;
  if (auto exe = sys::ExecutablePath()) {
    // Links are resolved so that a program started through one looks beside its real file; failing
    // that, the path as reported serves.
    auto real = sys::RealPath(*exe);
    std::string dir = sys::path::Dir(real ? *real : *exe);
    out.push_back(Join({dir, "cua", DriverFileName}));
    out.push_back(Join(dir, DriverFileName));
  }
  if (auto local = sys::Getenv("LOCALAPPDATA"); !local.empty()) {
    out.push_back(Join({local, "Programs", "Cua", "cua-driver", "bin", DriverFileName}));
    out.push_back(Join({local, "Programs", "trycua", "cua-driver-rs", "bin", DriverFileName}));
  }
  if (auto profile = sys::Getenv("USERPROFILE"); !profile.empty()) {
    out.push_back(Join({profile, ".cua-driver", "packages", "current", DriverFileName}));
    out.push_back(Join({profile, ".cua-driver-rs", "packages", "current", DriverFileName}));
  }
  return out;
}

}  // namespace

zum::Result<Driver> FindDriver() {
  // Trimming drops stray blanks and line ends; a value of blanks alone counts as unset.
  std::string fromEnv(text::Trim(sys::Getenv(kEnvDriver)));
  if (!fromEnv.empty()) {
    if (isDriverFile(fromEnv)) return Driver{fromEnv};
    return zum::Fail(fmt::format(kTextBadEnv, kEnvDriver, fromEnv));
  }
  for (const auto& c : driverCandidates())
    if (isDriverFile(c)) return Driver{c};
  if (auto found = shellenv::LookPath("cua-driver")) return Driver{*found};
  return zum::Fail(fmt::format(kTextNotFound, kSystem, kEnvDriver));
}

bool Present() { return FindDriver().has_value(); }

}  // namespace cua

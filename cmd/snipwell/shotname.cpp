#include "cmd/snipwell/shotname.h"

#include <fmt/format.h>

#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"

namespace snipwell {

std::string timeStamp(const std::tm& t) {
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

std::string shotFileName(std::string_view folder, const std::tm& local) {
  return sys::path::Join(folder, "CorvaneShot-" + timeStamp(local) + ".png");
}

namespace {
std::string shotFolder() {
  if (auto home = sys::Home()) {
    std::string pics = sys::path::Join(*home, "Pictures");
    if (auto fi = sys::Stat(pics); fi && fi->IsDir()) return pics;
  }
  return sys::TempDir();
}

std::tm localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
#ifdef _WIN32
  localtime_s(&t, &now);
#else
  localtime_r(&now, &t);
#endif
  return t;
}
}  // namespace

std::string defaultShotName() { return shotFileName(shotFolder(), localNow()); }

}  // namespace snipwell

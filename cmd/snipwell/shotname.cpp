/*
 * Builds the proposed file name for a saved shot from a folder and a local time stamp, and chooses
 * that folder.
 */
#include "cmd/snipwell/shotname.h"

#include "pkg/base/timefmt.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"

namespace snipwell {

std::string timeStamp(std::time_t t) { return text::FormatLocal(t, "%Y%m%d-%H%M%S"); }

std::string shotFileName(std::string_view folder, std::time_t t) {
  return sys::path::Join(folder, "CorvaneShot-" + timeStamp(t) + ".png");
}

namespace {
std::string shotFolder() {
  // A missing home folder, a missing "Pictures" or a plain file of that name all end at the
  // temporary folder.
  if (auto home = sys::Home()) {
    std::string pics = sys::path::Join(*home, "Pictures");
    if (auto fi = sys::Stat(pics); fi && fi->IsDir()) return pics;
  }
  return sys::TempDir();
}
}  // namespace

std::string defaultShotName() { return shotFileName(shotFolder(), std::time(nullptr)); }

}  // namespace snipwell

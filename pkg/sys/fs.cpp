#include "pkg/sys/fs.h"

#include <vector>

#include "pkg/sys/fsimpl.h"
#include "pkg/sys/path.h"
#include "pkg/sys/random.h"

namespace sys {

bool IsNotExist(const zum::Error& e) { return zum::Is(e, kErrNotExist); }
bool IsExist(const zum::Error& e) { return zum::Is(e, kErrExist); }
bool IsPermission(const zum::Error& e) { return zum::Is(e, kErrPermission); }

zum::Status MakeDirs(std::string_view p, uint32_t mode) {
  // Up to the nearest folder that exists, then the missing ones from the top down: a loop, as a
  // path may be thousands of levels deep. The folders on the way are kept as lengths of
  // prefixes of the clean path (a parent of a clean path is one of its prefixes, but for the
  // drive-relative "C:", where the climb ends).
  std::string clean = path::Clean(p);
  std::vector<size_t> missing;  // deepest first
  for (size_t end = clean.size();;) {
    std::string_view shown = missing.empty() ? p : std::string_view(clean).substr(0, end);
    if (auto st = Stat(shown)) {
      if (st->IsDir()) break;
      return std::unexpected(fsimpl::notADir(shown));
    }
    missing.push_back(end);
    std::string parent = path::Dir(clean.substr(0, end));
    if (parent == "." || parent.size() >= end || clean.compare(0, parent.size(), parent) != 0) break;
    end = parent.size();
  }
  for (size_t i = missing.size(); i-- > 0;) {
    std::string dir = clean.substr(0, missing[i]);
    if (auto made = fsimpl::mkdirOne(dir, i == 0 ? p : std::string_view(dir), mode); !made) {
      // Someone else may have made it meanwhile.
      auto again = Stat(dir);
      if (!again || !again->IsDir()) return made;
    }
  }
  return {};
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

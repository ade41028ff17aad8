#include "pkg/fence/fence.h"

#include <fmt/format.h>

#include <vector>

#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"

namespace fence {

namespace {

namespace path = sys::path;

constexpr const char* kOutside = "路径越界：{} 不在共享目录 {} 内";
constexpr const char* kUnresolvable = "无法解析路径: {}";

// A link that does not resolve (dangling, or a loop): what would be made through it lies
// wherever it points, so it cannot be confined.
bool danglingLink(const std::string& p) {
  auto li = sys::Lstat(p);
  return li && li->IsLink();
}

// The path through its links; for a path that does not exist yet, its nearest existing
// ancestor through its links joined with the missing names.
zum::Result<std::string> evalLoose(const std::string& p) {
  auto whole = sys::RealPath(p);
  if (whole) return whole;
  if (danglingLink(p)) return zum::Fail(fmt::format(kUnresolvable, p));
  std::vector<std::string> names;
  std::string cur = p;
  for (;;) {
    std::string parent = path::Dir(cur);
    if (parent == cur) return zum::Fail(fmt::format(kUnresolvable, p));
    names.push_back(path::Base(cur));
    cur = parent;
    auto real = sys::RealPath(cur);
    if (real) {
      std::string out = *real;
      for (auto it = names.rbegin(); it != names.rend(); ++it) out = path::Join(out, *it);
      return out;
    }
    if (!sys::IsNotExist(real.error())) return std::unexpected(real.error());
    if (danglingLink(cur)) return zum::Fail(fmt::format(kUnresolvable, p));
  }
}

}  // namespace

bool Within(std::string_view root, std::string_view p, path::Flavor f) {
  auto rel = path::Rel(root, p, f);
  if (!rel) return false;
  const std::string& r = *rel;
  if (r == "..") return false;
  return !(r.size() >= 3 && r[0] == '.' && r[1] == '.' && path::IsSeparator(r[2], f));
}

zum::Result<std::string> ResolvePathLoose(std::string_view root, std::string_view p) {
  std::string target = path::IsAbs(p) ? path::Clean(p) : path::Join(root, p);
  std::string realRoot;
  if (auto r = sys::RealPath(root)) {
    realRoot = *r;
  } else if (auto a = sys::AbsPath(root)) {
    realRoot = *a;
  } else {
    realRoot = path::Clean(root);
  }
  // Resolving opens every element of the path: for a path that is not under the share by its
  // text (another drive, a server, a device, a link elsewhere), that would already reach out.
  std::string cleanRoot = path::IsAbs(root) ? path::Clean(root) : realRoot;
  if (!Within(cleanRoot, target) && !Within(realRoot, target)) return zum::Fail(fmt::format(kOutside, target, root));
  auto resolved = evalLoose(target);
  if (!resolved) return resolved;
  if (!Within(realRoot, *resolved)) return zum::Fail(fmt::format(kOutside, target, root));
  return resolved;
}

}  // namespace fence

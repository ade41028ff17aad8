// "/ls", "/lsdir" and "/fp".
#include <algorithm>

#include "pkg/base/text.h"
#include "pkg/fsserver/service.h"
#include "pkg/fsserver/texts.h"
#include "pkg/sys/dir.h"
#include "pkg/sys/walk.h"

namespace fsserver {

namespace {

// One row of a listing, shared by "/ls" and "/lsdir", which send name under different keys.
struct Listed {
  std::string name;  // or the path relative to the base
  int64_t size;
  bool dir;
  int64_t mtime;
};

// The listed directory's entries with information, directories first, then by name.
R<std::vector<Listed>> listDir(const std::string& abs, const std::string& prefix) {
  auto entries = sys::ReadDir(abs);
  if (!entries) return Err(403, "read_denied", texts::kReadDirFailed + entries.error().message);
  std::vector<Listed> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    // Without information there is no size, kind or time to report, so the entry is left out
    // rather than sent with made-up values.
    if (!e.has_info) continue;
    out.push_back({prefix.empty() ? e.name : prefix + "/" + e.name, e.size, e.kind == sys::FileKind::Dir,
                   UnixSeconds(e.mtime_ns)});
  }
  // Names compare byte by byte, so "B" sorts before "a". The shared prefix does not affect the
  // order.
  std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  return out;
}

// resolve, statAllowed and the directory check shared by the listing routes.
R<std::string> resolveDir(const Deps& deps, const std::string& path) {
  // Resolve comes first, so that only a path it has accepted is looked up on disk.
  auto r = Resolve(deps, path);
  if (!r) return std::unexpected(r.error());
  auto st = StatAllowed(r->abs);
  if (!st) return std::unexpected(st.error());
  if (st->kind != sys::FileKind::Dir) return Err(400, "not_a_dir", texts::kNotADir + r->abs);
  return r->abs;
}

}  // namespace

void HandleLS(Ctx& c) {
  auto abs = resolveDir(c.deps, c.q.Get("path"));
  if (!abs) return WriteErr(c.w, abs.error());
  auto list = listDir(*abs, "");
  if (!list) return WriteErr(c.w, list.error());
  Json entries = Json::array();
  for (auto& e : *list) entries.push_back(Json{{"name", e.name}, {"size", e.size}, {"dir", e.dir}, {"mtime", e.mtime}});
  WriteJSON(c.w, Json{{"entries", std::move(entries)}, {"path", *abs}});
}

void HandleLsdir(Ctx& c) {
  std::string path = c.q.Get("path");
  // Checks the base by itself, so a bad base is reported as such; the joined path goes through
  // Resolve again in resolveDir.
  if (auto r = Resolve(c.deps, path); !r) return WriteErr(c.w, r.error());
  std::string subText = c.q.Get("dir");
  std::string_view sub = subText;
  while (!sub.empty() && sub.front() == '/') sub.remove_prefix(1);
  while (!sub.empty() && sub.back() == '/') sub.remove_suffix(1);
  std::string target = path;
  // Joins with exactly one slash: "/srv/" and "/a/b/" give "/srv/a/b", and a base of "/" is
  // emptied first and gives "/a/b". Without a dir the path is used as it came.
  if (!sub.empty()) {
    while (!target.empty() && target.back() == '/') target.pop_back();
    target += "/";
    target += sub;
  }
  auto abs = resolveDir(c.deps, target);
  if (!abs) return WriteErr(c.w, abs.error());
  // The trimmed dir is the prefix, so a file x in "a/b" is listed as "a/b/x", relative to the base
  // and not to the listed folder.
  auto list = listDir(*abs, std::string(sub));
  if (!list) return WriteErr(c.w, list.error());
  Json entries = Json::array();
  for (auto& e : *list) entries.push_back(Json{{"rel", e.name}, {"size", e.size}, {"dir", e.dir}, {"mtime", e.mtime}});
  WriteJSON(c.w, Json{{"dir", *abs}, {"entries", std::move(entries)}});
}

// Walks the tree and reports for each readable folder its number of entries and the newest time
// among them, up to a limit of folders.
void HandleFP(Ctx& c) {
  auto abs = resolveDir(c.deps, c.q.Get("path"));
  if (!abs) return WriteErr(c.w, abs.error());
  constexpr int64_t kDefaultMax = 50000, kMaxMax = 200000;
  int64_t limit = kDefaultMax;
  {
    std::string m = c.q.Get("max");
    std::string t(text::Trim(m));
    // Signs, fractions and other text keep the default instead of failing the request. So does
    // "0", while "300000" is cut to 200000.
    bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (digits) {
      auto v = ParseInt64(t);  // more digits than a number holds: the default
      if (v && *v > 0) limit = std::min(*v, kMaxMax);
    }
  }
  // truncated is set together with either of the other two: capped when the limit stopped the
  // walk, incomplete when a folder could not be read.
  bool capped = false, incomplete = false, truncated = false;
  int64_t readErrors = 0;
  Json dirs = Json::array();
  size_t count = 0;
  sys::Walk(*abs, [&](const sys::WalkEntry& e) {
    if (!e.IsRoot() && e.info.kind != sys::FileKind::Dir) return sys::WalkStep::Continue;
    // Tested when one more folder turns up, so a tree with exactly limit folders is not reported
    // as capped.
    if (capped || static_cast<int64_t>(count) >= limit) {
      capped = truncated = true;
      return sys::WalkStep::Stop;
    }
    // An unreadable folder is counted in readErrors only; it gets no row and uses up none of the
    // limit.
    if (!e.entries) {
      incomplete = truncated = true;
      readErrors++;
      return sys::WalkStep::SkipChildren;
    }
    int64_t mt = 0;
    for (auto& ent : *e.entries)
      if (ent.has_info) mt = std::max(mt, UnixSeconds(ent.mtime_ns));
    // Reached for an empty folder or one whose entries carry no information: the folder's own time
    // stands in, or 0 if that cannot be had either.
    if (mt == 0) {
      auto own = sys::Stat(e.path);
      mt = own ? UnixSeconds(own->mtime_ns) : 0;
    }
    dirs.push_back(Json{{"rel", e.rel}, {"n", e.entries->size()}, {"mt", mt}});
    count++;
    return sys::WalkStep::Continue;
  });
  WriteJSON(c.w, Json{{"capped", capped},
                      {"dirs", std::move(dirs)},
                      {"incomplete", incomplete},
                      {"path", *abs},
                      {"readErrors", readErrors},
                      {"truncated", truncated}});
}

}  // namespace fsserver

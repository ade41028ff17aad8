// "/watch": waits until a folder tree changes, by digests of the tree taken at intervals.
#include <fmt/format.h>

#include "pkg/fsserver/routes2.h"
#include "pkg/fsserver/texts.h"
#include "pkg/sys/sha256.h"
#include "pkg/sys/walk.h"

namespace fsserver {

Digest TreeDigest(const std::string& dir, int64_t limit) {
  sys::Sha256 h;
  int64_t count = 0;
  bool truncated = false;
  auto line = [&](const sys::WalkEntry& e) {
    h.Update(fmt::format("{}|{}|{}|{}\n", e.path, e.info.kind == sys::FileKind::Dir ? "true" : "false", e.info.size,
                         e.info.mtime_ns));
  };
  // A folder that cannot be listed keeps its own line and adds none of its contents; an entry
  // that could not be looked at adds neither.
  sys::Walk(dir, [&](const sys::WalkEntry& e) {
    if (e.IsRoot()) {
      if (!e.info.has_info) return sys::WalkStep::Stop;
      count++;
      line(e);
      return sys::WalkStep::Continue;
    }
    if (++count > limit) {
      truncated = true;
      return sys::WalkStep::Stop;
    }
    if (!e.info.has_info) return sys::WalkStep::SkipChildren;
    line(e);
    return sys::WalkStep::Continue;
  });
  return Digest{h.FinalHex(), truncated};
}

std::optional<Json> WatchTree(const std::string& abs, int64_t interval, int64_t maxwait, const WatchClock& clock) {
  Digest prev = TreeDigest(abs);
  bool truncated = prev.truncated;
  if (maxwait <= 0) maxwait = 24;
  if (maxwait > 60) maxwait = 60;
  if (interval <= 0) interval = 3;
  if (interval > 30) interval = 30;
  auto deadline = clock.now() + std::chrono::seconds(maxwait);
  auto reply = [&](bool changed, const std::string& digest) {
    Json j;
    j["changed"] = changed;
    j["digest"] = digest;
    j["path"] = abs;
    j["truncated"] = truncated;
    return j;
  };
  for (;;) {
    if (!clock.sleep(std::chrono::seconds(interval))) return std::nullopt;
    Digest cur = TreeDigest(abs);
    truncated = truncated || cur.truncated;
    if (cur.hex != prev.hex) return reply(true, cur.hex);
    if (clock.now() > deadline) return reply(false, cur.hex);
    prev = cur;
  }
}

void HandleWatch(Ctx& c) {
  auto r = Resolve(c.deps, c.q.Get("path"));
  if (!r) return WriteErr(c.w, r.error());
  auto st = StatAllowed(r->abs);
  if (!st) return WriteErr(c.w, st.error());
  if (st->kind != sys::FileKind::Dir) return WriteErr(c.w, 400, "not_a_dir", texts::kWatchDirOnly + r->abs);
  auto num = [](const std::string& s) { return ParseInt64(s).value_or(0); };
  // A closed stream ends the wait at once, so a forgotten watch neither walks nor holds a thread.
  WatchClock clock{[done = c.req.done](std::chrono::milliseconds d) { return done.Sleep(d); },
                   [] { return std::chrono::steady_clock::now(); }};
  auto j = WatchTree(r->abs, num(c.q.Get("interval")), num(c.q.Get("maxwait")), clock);
  if (j) WriteJSON(c.w, *j);
}

}  // namespace fsserver

// "/sha": SHA-256 of a file, cached by modification time and size.

#include "pkg/fsserver/routes2.h"
#include "pkg/fsserver/state.h"
#include "pkg/fsserver/texts.h"
#include "pkg/sys/sha256.h"

namespace fsserver {

namespace {

// Bound on the number of paths kept; Store applies it.
constexpr size_t kShaCacheMax = 8192;

// Json is ordered_json, so the keys appear in the reply in the order they are set here.
Json reply(bool cached, const std::string& abs, const std::string& sum, int64_t size) {
  Json j;
  j["cached"] = cached;
  j["path"] = abs;
  j["sha256"] = sum;
  j["size"] = size;
  return j;
}

}  // namespace

// Returns a copy made under the lock. A changed time or size counts as a miss; the stale entry
// stays until Store overwrites or clears it.
std::optional<std::string> ShaCache::Find(const std::string& abs, int64_t mtime_ns, int64_t size) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(abs);
  if (it == entries_.end() || it->second.mtime_ns != mtime_ns || it->second.size != size) return std::nullopt;
  return it->second.sum;
}

// Emptied whole when full: bounded without keeping an order of use.
void ShaCache::Store(const std::string& abs, int64_t mtime_ns, int64_t size, std::string sum) {
  std::lock_guard lk(mu_);
  // Checked before the insert, whether or not abs is already a key: with 8192 entries held, the
  // next Store leaves exactly one.
  if (entries_.size() >= kShaCacheMax) entries_.clear();
  entries_[abs] = Entry{mtime_ns, size, std::move(sum)};
}

void HandleSHA(Ctx& c) {
  auto r = Resolve(c.deps, c.q.Get("path"));
  if (!r) return WriteErr(c.w, r.error());
  auto st = StatAllowed(r->abs);
  if (!st) return WriteErr(c.w, st.error());
  if (st->kind == sys::FileKind::Dir) return WriteErr(c.w, 400, "not_a_file", texts::kShaIsDir);
  if (st->kind != sys::FileKind::File) return WriteErr(c.w, 400, "not_a_file", texts::kNotRegularOrDir + r->abs);
  const int64_t size = static_cast<int64_t>(st->size);
  // The key comes from the stat above, taken before any hashing. If the file changes while it is
  // read, later requests look it up with its new time or size and miss.
  if (auto hit = c.state.sha.Find(r->abs, st->mtime_ns, size)) return WriteJSON(c.w, reply(true, r->abs, *hit, size));
  auto f = sys::FileReader::Open(r->abs);
  if (!f) return WriteErr(c.w, 403, "read_denied", texts::kReadFileFailed + f.error().message);
  auto sum = sys::Sha256File(*f);
  if (!sum) return WriteErr(c.w, 500, "hash_failed", sum.error().message);
  f->Close();
  c.state.sha.Store(r->abs, st->mtime_ns, size, *sum);
  WriteJSON(c.w, reply(false, r->abs, *sum, size));
}

}  // namespace fsserver

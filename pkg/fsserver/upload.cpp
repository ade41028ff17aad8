// "/put/init", "/put/chunk", "/put/commit": resumable uploads through sessions held in memory.
#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "pkg/base/duration.h"
#include "pkg/base/readfull.h"
#include "pkg/base/text.h"
#include "pkg/fsserver/routes2.h"
#include "pkg/fsserver/state.h"
#include "pkg/fsserver/texts.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/random.h"
#include "pkg/sys/sha256.h"

namespace fsserver {

namespace {

using Clock = UploadClock;

// 8 MiB, suggested when the client names no chunk size.
constexpr int64_t kChunkDefault = 8388608;
// 32 MiB. It caps the size suggested at init and also the body of each chunk request, whatever was
// suggested.
constexpr int64_t kChunkMax = 33554432;
constexpr size_t kCompareBlock = 65536;

// The name that sessions are bound to: Take and TakeMatching compare it.
std::string currentUser(const Ctx& c) { return c.deps.currentUser ? c.deps.currentUser() : std::string{}; }

// Looked up again for each upload request. An absent, unparsable, zero or negative setting gives
// 30 minutes.
std::chrono::nanoseconds uploadIdleTimeout() {
  constexpr std::chrono::nanoseconds kDefault = std::chrono::minutes(30);
  auto v = sys::LookupEnv("ZUM_UPLOAD_IDLE_TIMEOUT");
  if (!v) return kDefault;
  auto d = text::ParseDuration(text::Trim(*v));
  if (!d || d->count() <= 0) return kDefault;
  return *d;
}

zum::Result<int64_t> parseNonNegInt64(const std::string& s) {
  auto t = text::Trim(s);
  if (t.empty()) return zum::Fail(texts::kMissingParam);
  auto v = ParseInt64(t);
  if (!v || *v < 0) return zum::Fail(texts::kNotNonNeg);
  return *v;
}

// Upper-case digits are refused, not converted: the commit compares this string with the computed
// sum character by character.
std::optional<std::string> parseDigest(const std::string& s) {
  std::string t(text::Trim(s));
  if (t.size() != 64) return std::nullopt;
  for (char ch : t)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
  return t;
}

// Empty gives the default; zero, negative or unreadable gives nullopt. A larger wish is cut down,
// not refused: 40000000 becomes 33554432.
std::optional<int64_t> parseChunkHint(const std::string& s) {
  auto t = text::Trim(s);
  if (t.empty()) return kChunkDefault;
  auto v = ParseInt64(t);
  if (!v || *v <= 0) return std::nullopt;
  return std::min(*v, kChunkMax);
}

// The commit's slow way, for a session whose running hash does not cover the whole file.
zum::Result<std::string> sha256File(const std::string& path) {
  auto f = sys::FileReader::Open(path);
  if (!f) return std::unexpected(f.error());
  return sys::Sha256File(*f);
}

// The share root that abs is, if any (a tree upload's temporary file then lives inside it).
bool isShareRootPath(const Deps& deps, const std::string& abs) {
  for (auto& s : deps.activeShares()) {
    if (s == abs) return true;
    // A share configured through a link matches under its resolved path too. One that cannot be
    // resolved is compared only as written.
    if (auto real = sys::RealPath(s); real && *real == abs) return true;
  }
  return false;
}

// Compares a part sent again with what is stored. Ok(true) on a match.
R<bool> chunkMatches(UploadStore::Lease& s, int64_t offset, const tarball::Source& body) {
  auto f = sys::FileReader::Open(s->tmp);
  if (!f) {
    std::string msg = f.error().message;
    // Without its temporary file the session cannot go on, so it ends here and the client has to
    // init again.
    s.Drop();
    return Err(410, "upload_gone", texts::kUploadTempLost + msg);
  }
  if (auto st = f->Seek(offset); !st) return Err(500, "seek_failed", st.error().message);
  LimitBody lb(body, kChunkMax);
  std::vector<char> stored(kCompareBlock), sent(kCompareBlock);
  // Only the part already stored is compared. With 100 bytes received, a 50-byte body at offset 60
  // is checked for 40 bytes; the other 10 are not stored, and the reply's offset of 100 tells the
  // client where to go on.
  int64_t left = s->received - offset;
  while (left > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(left, kCompareBlock));
    const zum::FullRead old = zum::ReadFull([&](char* at, size_t room) { return f->Read(at, room); }, stored.data(), k);
    if (old.error) return Err(500, "read_failed", old.error->message);
    // The file holds fewer bytes than received claims.
    if (old.n < k) return Err(500, "read_failed", "unexpected EOF");
    const zum::FullRead now = zum::ReadFull([&](char* at, size_t room) { return lb.Read(at, room); }, sent.data(), k);
    if (now.error) {
      if (lb.TooLarge()) return Err(413, "too_large", fmt::format(fmt::runtime(texts::kChunkTooLarge), kChunkMax));
      return Err(500, "chunk_failed", texts::kChunkReadFailed + now.error->message);
    }
    // Compared before the test for a short read, so the last, partial block counts as well. An
    // empty body compares nothing and is a match.
    if (std::memcmp(stored.data(), sent.data(), now.n) != 0) return false;
    if (now.n < k) return true;  // the part ended here
    left -= static_cast<int64_t>(k);
  }
  return true;
}

// Appends the body at offset == received; the bytes stored.
R<int64_t> appendChunk(UploadStore::Lease& s, int64_t offset, const tarball::Source& body) {
  // One byte more than the session still lacks, so that an overlong body is noticed and not
  // silently cut at size. With size 100 and offset 90 the budget is 11. The max keeps the
  // difference from going below zero.
  int64_t budget = std::min(std::max<int64_t>(s->size - offset, 0) + 1, kChunkMax);
  auto f = sys::FileWriter::OpenAppend(s->tmp);
  if (!f) {
    std::string msg = f.error().message;
    s.Drop();
    return Err(410, "upload_gone", texts::kUploadTempLost + msg);
  }
  LimitBody lb(body, budget);
  // The hash goes on in a copy: a chunk that is cut back leaves the session's as it was.
  std::unique_ptr<sys::Sha256> tap;
  // Only a hash that covers exactly the bytes before offset can go on. Otherwise tap stays null,
  // the session loses its hash below, and the commit reads the file.
  if (s->hash && s->hashed == offset) tap = s->hash->Clone();
  auto [copied, copyErr] = CopyToFile(lb, *f, tap.get());
  const int64_t size = s->size;
  // Chunks append at the file's end: bytes left past `offset` would shift every later chunk,
  // so a session whose file cannot be cut back is over (dropped once the file is closed).
  auto cutBack = [&](ErrCode e) -> R<int64_t> {
    bool cut = static_cast<bool>(f->Truncate(offset));
    (void)f->Close();
    if (!cut) s.Drop();
    return std::unexpected(std::move(e));
  };
  // Asked before copyErr, so that a body over the budget is answered as a size problem and not as
  // a failed write.
  if (lb.TooLarge()) {
    // The budget shows which limit was hit: the cap for one chunk, or what was left of the
    // announced size.
    if (budget == kChunkMax)
      return cutBack(ErrCode{413, "too_large", fmt::format(fmt::runtime(texts::kChunkTooLarge), kChunkMax)});
    return cutBack(ErrCode{400, "size_overflow", fmt::format(fmt::runtime(texts::kSizeOverflow), size, offset)});
  }
  if (copyErr) return cutBack(ErrCode{500, "chunk_failed", texts::kChunkWriteFailed + copyErr->message});
  // The budget's extra byte can get through the limiter: 11 bytes at offset 90 of 100 end at 101
  // and are refused here.
  if (offset + copied > size)
    return cutBack(
        ErrCode{400, "size_overflow", fmt::format(fmt::runtime(texts::kSizeOverflowChunk), size, offset, copied)});
  // A failed close can mean that data did not reach the file, so the chunk counts only after this
  // succeeds. Hash and count of the session are still those from before the chunk.
  if (auto cl = f->Close(); !cl) {
    // Cut back through a fresh handle: the failed one is gone.
    auto again = sys::FileWriter::OpenAppend(s->tmp);
    bool cut = again && again->Truncate(offset);
    if (again) (void)again->Close();
    if (!cut) s.Drop();
    return Err(500, "chunk_failed", texts::kChunkWriteFailed + cl.error().message);
  }
  // Hash and length change together, and only on success. The caller then moves received on by the
  // returned count.
  s->hash = std::move(tap);
  s->hashed = offset + copied;
  return copied;
}

// Keys are sent in the order they are set, here and in the builders below.
Json commitFile(const UploadSession& s, const std::string& sum) {
  Json j;
  j["bytes"] = s.received;
  j["chunks"] = s.chunks;
  j["digest"] = sum;
  j["layout"] = s.layout;
  j["ok"] = true;
  j["op"] = "put";
  j["path"] = s.abs;
  j["resumed_from"] = s.resumedFrom;
  return j;
}

Json commitTree(const UploadSession& s, const std::string& sum, const Extracted& ex, const Pruned& pr) {
  Json j;
  j["chunks"] = s.chunks;
  j["digest"] = sum;
  j["files"] = ex.files;
  j["layout"] = s.layout;
  j["ok"] = true;
  j["op"] = "put";
  j["path"] = s.abs;
  j["remove_failed"] = pr.removeFailed;
  j["removed"] = pr.removed;
  j["resumed_from"] = s.resumedFrom;
  // Only the number of skipped entries is sent, not their names or reasons.
  j["skipped"] = ex.skipped.size();
  return j;
}

void replyInit(Ctx& c, const std::string& id, int64_t offset, int64_t chunk, std::chrono::nanoseconds idle) {
  Json j;
  j["chunk"] = chunk;
  // Whole seconds, rounded down but at least 1: a timeout of 500 ms is reported as 1, not 0.
  j["expires_in"] = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(idle).count());
  j["offset"] = offset;
  j["ok"] = true;
  j["upload_id"] = id;
  WriteJSON(c.w, j);
}

void replyOffset(Ctx& c, int64_t offset) {
  Json j;
  j["offset"] = offset;
  j["ok"] = true;
  WriteJSON(c.w, j);
}

}  // namespace

// ---- the store ----

UploadStore::Lease::~Lease() {
  // A lease that was moved from holds no session and must not count down users.
  if (!s_) return;
  // io is released before the store's lock is taken, so a wait for that lock does not hold up the
  // session's next request. Until users is lowered, Sweep still sees the session as in use.
  lk_.unlock();
  std::lock_guard lk(store_->mu_);
  s_->users--;
}

void UploadStore::Lease::Touch() {
  // lastActive belongs to the store's lock, not to io, because Sweep reads it without holding io.
  std::lock_guard lk(store_->mu_);
  s_->lastActive = Clock::now();
}

void UploadStore::Lease::Drop() {
  {
    std::lock_guard lk(store_->mu_);
    // Erases the entry only if it is this very session. A second Drop finds nothing to erase and,
    // with tmp cleared below, no file to remove.
    if (auto it = store_->sessions_.find(s_->id); it != store_->sessions_.end() && it->second == s_)
      store_->sessions_.erase(it);
  }
  // Requests that already wait for io still hold a pointer to the session; take reads this flag
  // once they get the lock.
  s_->dropped = true;
  if (!s_->tmp.empty()) (void)sys::Remove(s_->tmp);
  s_->tmp.clear();
}

void UploadStore::Sweep(Clock::time_point now, std::chrono::nanoseconds idle) {
  // Expired sessions are collected under the lock and their files removed after it, so slow disk
  // work does not block the other uploads.
  std::vector<std::shared_ptr<UploadSession>> old;
  {
    std::lock_guard lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // users is raised under this same lock before a request waits for io. Zero therefore means
      // that no request holds the session or is about to.
      if (it->second->users == 0 && now - it->second->lastActive > idle) {
        old.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Out of the table and used by nobody: their files are no one else's now.
  for (auto& s : old)
    if (!s->tmp.empty()) (void)sys::Remove(s->tmp);
}

std::optional<UploadStore::Lease> UploadStore::take(std::shared_ptr<UploadSession> s) {
  // May block until the requests ahead are done. Call it without mu_: the holder needs mu_ for
  // Touch, Drop and the end of its lease, so waiting here with it would deadlock.
  Lease l(*this, std::move(s));
  // Leaving with nullopt destroys the lease, which gives back both io and the user count.
  if (l->dropped) return std::nullopt;
  return l;
}

std::optional<UploadStore::Lease> UploadStore::Take(const std::string& id, const std::string& owner) {
  std::shared_ptr<UploadSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    // Another owner's session is answered just like an unknown id.
    if (it == sessions_.end() || it->second->owner != owner) return std::nullopt;
    s = it->second;
    // Counted before the lock is let go, or a sweep could remove the session between here and
    // take.
    s->users++;
  }
  return take(std::move(s));
}

bool UploadStore::matches(const UploadSession& a, const UploadSession& b) {
  // mirror and chunk are left out: a repeated init may change them, and the handler copies the new
  // values into the session it resumes.
  return a.owner == b.owner && a.abs == b.abs && a.layout == b.layout && a.size == b.size && a.digest == b.digest;
}

std::shared_ptr<UploadSession> UploadStore::findMatchingLocked(const UploadSession& want) {
  for (auto& [id, s] : sessions_)
    if (matches(*s, want)) return s;
  return nullptr;
}

std::optional<UploadStore::Lease> UploadStore::TakeMatching(const UploadSession& want) {
  // A session ended by the request before ours is gone from the table: look again.
  for (;;) {
    std::shared_ptr<UploadSession> s;
    {
      std::lock_guard lk(mu_);
      s = findMatchingLocked(want);
      if (!s) return std::nullopt;
      s->users++;
    }
    // Drop takes a session out of the table before it sets dropped, so the next round cannot find
    // the same one again.
    if (auto l = take(std::move(s))) return l;
  }
}

bool UploadStore::Add(std::shared_ptr<UploadSession> s) {
  std::lock_guard lk(mu_);
  // Search and insert share one hold of the lock, so two inits running side by side cannot both
  // add the same upload.
  if (findMatchingLocked(*s)) return false;
  s->lastActive = Clock::now();
  // std::move is only a cast; the pointer moves in the assignment itself, after s->id has been
  // used as the key.
  sessions_[s->id] = std::move(s);
  return true;
}

// ---- the routes ----

void HandlePutInit(Ctx& c) {
  if (!RequirePost(c)) return;
  auto r = Resolve(c.deps, c.q.Get("path"));
  if (!r) return WriteErr(c.w, r.error());
  std::string layout = c.q.Get("layout");
  if (layout.empty()) layout = "file";
  if (layout != "file" && layout != "tree") return WriteErr(c.w, 400, "bad_layout", texts::kBadLayout);
  auto size = parseNonNegInt64(c.q.Get("size"));
  if (!size) return WriteErr(c.w, 400, "bad_size", texts::kBadSize);
  // The limit depends on the layout and is checked against the announced size, before any
  // temporary file exists.
  int64_t limit = layout == "file" ? kFileBudget : kTreeBudget;
  if (*size > limit)
    return WriteErr(c.w, 413, "too_large", fmt::format(fmt::runtime(texts::kInitTooLarge), *size, layout, limit));
  auto digest = parseDigest(c.q.Get("digest"));
  if (!digest) return WriteErr(c.w, 400, "bad_digest", texts::kBadDigest);
  auto chunk = parseChunkHint(c.q.Get("chunk"));
  if (!chunk) return WriteErr(c.w, 400, "bad_chunk", texts::kBadChunk);
  bool mirror = c.q.Get("mirror") == "1";
  std::string parent = DirOf(r->abs);
  if (auto st = sys::Stat(parent); !st || st->kind != sys::FileKind::Dir)
    return WriteErr(c.w, 400, "parent_missing", texts::kParentMissing + parent);
  if (layout == "file") {
    if (auto st = sys::Stat(r->abs); st && st->kind == sys::FileKind::Dir)
      return WriteErr(c.w, 400, "is_dir", texts::kPutIsDir);
  }

  auto& store = c.state.uploads;
  auto idle = uploadIdleTimeout();
  // Before the search for a match, so that an expired session is not resumed.
  store.Sweep(Clock::now(), idle);
  // Serves twice: as the pattern for TakeMatching and, when nothing matches, as the new session
  // itself.
  auto s = std::make_shared<UploadSession>();
  s->owner = currentUser(c);
  s->abs = r->abs;
  s->layout = layout;
  s->size = *size;
  s->digest = *digest;
  s->mirror = mirror;
  s->chunk = *chunk;
  // Starts over zero bytes with hashed at 0, so the first chunk, at offset 0, can go on from it.
  s->hash = std::make_unique<sys::Sha256>();
  // A tree whose target is a share root keeps its bytes inside the target, never outside a share.
  std::string tmpDir = layout == "tree" && isShareRootPath(c.deps, r->abs) ? r->abs : parent;
  for (;;) {
    if (auto same = store.TakeMatching(*s)) {
      auto& l = *same;
      // Reported at commit as resumed_from; stays 0 for an upload that was never resumed.
      l->resumedFrom = l->received;
      l->mirror = mirror;
      l->chunk = *chunk;
      l.Touch();
      return replyInit(c, l->id, l->received, l->chunk, idle);
    }
    auto f = sys::FileWriter::CreateTemp(tmpDir, kTempPrefix, 0600);
    if (!f) return WriteErr(c.w, 500, "temp_failed", texts::kTempFailed + f.error().message);
    std::string tmp = f->Path();
    // No handle stays open between requests; each chunk opens the file again by its path.
    if (auto cl = f->Close(); !cl) {
      (void)sys::Remove(tmp);
      return WriteErr(c.w, 500, "temp_failed", texts::kTempFailed + cl.error().message);
    }
    auto id = sys::RandomHex(16);
    if (!id) {
      (void)sys::Remove(tmp);
      return WriteErr(c.w, 500, "rand_failed", texts::kRandFailed + id.error().message);
    }
    s->id = *id;
    s->tmp = tmp;
    // Fails if a matching session appeared since the search above. The loop then looks again, and
    // this request's own file is removed.
    if (store.Add(s)) return replyInit(c, *id, 0, *chunk, idle);
    // The same upload was opened by a request beside ours: resume that one.
    (void)sys::Remove(tmp);
  }
}

void HandlePutChunk(Ctx& c) {
  if (!RequirePost(c)) return;
  std::string owner = currentUser(c);
  std::string id = c.q.Get("upload_id");
  auto& store = c.state.uploads;
  store.Sweep(Clock::now(), uploadIdleTimeout());
  // The lease lasts until the handler returns, so chunks of one session run one after another and
  // received cannot change under the checks below.
  auto lease = store.Take(id, owner);
  if (!lease) return WriteErr(c.w, 410, "upload_gone", texts::kUploadGone);
  auto& s = *lease;
  auto offset = parseNonNegInt64(c.q.Get("offset"));
  if (!offset) return WriteErr(c.w, 400, "bad_offset", texts::kChunkBadOffset);
  // A gap leaves the session untouched; the reply carries the offset from which the client can go
  // on.
  if (*offset > s->received) {
    Json j;
    j["error"] = "offset_gap";
    j["hint"] = fmt::format(fmt::runtime(texts::kOffsetGap), *offset, s->received, s->received);
    j["offset"] = s->received;
    return WriteErrJSON(c.w, 409, j);
  }
  // The client sends bytes that are already stored, for example because an earlier reply was lost.
  // If they are equal, the request succeeds without writing anything.
  if (*offset < s->received) {
    auto m = chunkMatches(s, *offset, c.req.readBody);
    if (!m) return WriteErr(c.w, m.error());
    if (*m) {
      s.Touch();
      return replyOffset(c, s->received);
    }
    s.Drop();
    Json j;
    j["error"] = "offset_conflict";
    j["hint"] = fmt::format(fmt::runtime(texts::kOffsetConflict), *offset);
    j["offset"] = 0;
    return WriteErrJSON(c.w, 409, j);
  }
  auto n = appendChunk(s, *offset, c.req.readBody);
  // On failure received keeps its old value, so a session that survived can take the same chunk
  // again.
  if (!n) return WriteErr(c.w, n.error());
  s->received = *offset + *n;
  // An empty body succeeds and renews the session but is not counted as a chunk.
  if (*n > 0) s->chunks++;
  s.Touch();
  replyOffset(c, s->received);
}

void HandlePutCommit(Ctx& c) {
  if (!RequirePost(c)) return;
  std::string id = c.q.Get("upload_id");
  std::string owner = currentUser(c);
  auto& store = c.state.uploads;
  store.Sweep(Clock::now(), uploadIdleTimeout());
  auto lease = store.Take(id, owner);
  if (!lease) return WriteErr(c.w, 410, "upload_gone", texts::kUploadGone);
  auto& s = *lease;
  // The session ends here, whatever the outcome.
  auto fail = [&](const ErrCode& e) {
    s.Drop();
    WriteErr(c.w, e);
  };
  if (s->received != s->size) {
    s.Drop();
    Json j;
    j["actual_size"] = s->received;
    j["error"] = "size_mismatch";
    j["expected_size"] = s->size;
    j["hint"] = fmt::format(fmt::runtime(texts::kSizeMismatch), s->size, s->received);
    return WriteErrJSON(c.w, 400, j);
  }
  zum::Result<std::string> sum;
  // Saves reading the file again when each chunk was hashed on arrival. An empty upload passes
  // here too, with 0 hashed and 0 received.
  if (s->hash && s->hashed == s->received) {
    sum = s->hash->FinalHex();
    // The finished hash is not fed again; the session is over after this request.
    s->hash.reset();
  } else {
    sum = sha256File(s->tmp);
  }
  if (!sum) return fail(ErrCode{500, "digest_failed", texts::kDigestFailed + sum.error().message});
  if (*sum != s->digest) {
    s.Drop();
    Json j;
    j["actual"] = *sum;
    j["error"] = "digest_mismatch";
    j["expected"] = s->digest;
    j["hint"] = fmt::format(fmt::runtime(texts::kDigestMismatch), s->digest, *sum);
    return WriteErrJSON(c.w, 400, j);
  }
  // The shares are read anew for every request: one removed since the start takes nothing.
  if (auto again = Resolve(c.deps, s->abs); !again) return fail(again.error());
  Json j;
  if (s->layout == "file") {
    // Init checked this too, but the target may have become a directory while the chunks came in.
    if (auto st = sys::Stat(s->abs); st && st->kind == sys::FileKind::Dir)
      return fail(ErrCode{400, "is_dir", texts::kWriteIsDir + s->abs});
    if (auto rn = ReplaceFile(s->tmp, s->abs); !rn) return fail(ErrCode{500, "rename_failed", texts::kRenameFailed + rn.error().message});
    s->tmp.clear();  // renamed into place: nothing left to remove
    j = commitFile(*s, *sum);
  } else {
    // Init requires only the parent, so a missing target directory is made here.
    if (auto st = sys::Stat(s->abs); !st || st->kind != sys::FileKind::Dir) {
      if (!sys::MakeDirs(s->abs, 0755)) return fail(ErrCode{400, "not_a_dir", texts::kTargetNotDir + s->abs});
    }
    auto f = sys::FileReader::Open(s->tmp);
    if (!f) return fail(ErrCode{500, "open_failed", texts::kOpenTempFailed + f.error().message});
    auto ex = ExtractTree(c.deps, [&f](char* b, size_t n) { return f->Read(b, n); }, s->abs, std::nullopt);
    // Closed before the session is dropped, since Windows may refuse to remove a file that is
    // still open.
    f->Close();
    if (!ex) return fail(ex.error());
    Pruned pr;
    // Runs only after the extraction succeeded, so a failed one returns before anything extraneous
    // is removed. The list of written entries is what the pruning goes by.
    if (s->mirror) pr = PruneExtraneous(s->abs, ex->written, std::nullopt);
    j = commitTree(*s, *sum, *ex, pr);
  }
  // For a tree this removes the uploaded archive. For a file tmp is already empty, and only the
  // table entry goes.
  s.Drop();
  WriteJSON(c.w, j);
}

}  // namespace fsserver

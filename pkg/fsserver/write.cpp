// "/write", "/mkdir", "/mv", "/rm": changing names and contents inside the shares.
#include <fmt/format.h>

#include <vector>

#include "pkg/base/text.h"
#include "pkg/fsserver/routes2.h"
#include "pkg/fsserver/texts.h"
#include "pkg/sys/dir.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/sha256.h"

namespace fsserver {

std::string DirOf(const std::string& path) { return sys::path::Dir(path); }

// Only a permission error leads to a second try. Any other failure goes back as it is, and so does
// the first error when the target does not qualify or cannot be made writable.
zum::Status ReplaceFile(const std::string& tmp, const std::string& target) {
  auto r = sys::Rename(tmp, target, true);
  if (r || !sys::IsPermission(r.error())) return r;
  // A read-only file in the way (Windows refuses to replace it): make it writable, try again.
  auto info = sys::Lstat(target);
  // Only a plain file without the owner's write bit qualifies: for mode 0444, 0444 & 0200 is 0,
  // and the file becomes 0644 below. With the bit already set, making it writable would change
  // nothing.
  if (!info || info->kind != sys::FileKind::File || (info->mode & 0200)) return r;
  if (!sys::Chmod(target, info->mode | 0200)) return r;
  return sys::Rename(tmp, target, true);
}

// Copies until a read gives 0 bytes. On an error the count still holds what was written up to
// then, so callers have to check err and not bytes. The tap gets a block only after its write
// succeeded, so a digest never covers data that the writer refused.
Copied CopyToFile(LimitBody& in, sys::FileWriter& f, sys::Sha256* tap) {
  std::vector<char> buf(256 * 1024);
  Copied c;
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) {
      c.err = n.error();
      return c;
    }
    if (*n == 0) return c;
    std::string_view data(buf.data(), *n);
    if (auto s = f.Write(data); !s) {
      c.err = s.error();
      return c;
    }
    if (tap) tap->Update(data);
    c.bytes += static_cast<int64_t>(*n);
  }
}

// The body goes to a temporary file first and target is touched only by the final rename, so a
// failed or oversized upload leaves the old contents in place. Pass target's own folder as dir,
// because a plain rename does not work across file systems.
R<int64_t> WriteBody(const tarball::Source& in, const std::string& dir, const std::string& target, int64_t budget) {
  auto f = sys::FileWriter::CreateTemp(dir, kTempPrefix, 0600);
  if (!f) return Err(403, "temp_failed", texts::kTempFailed + f.error().message);
  std::string tmp = f->Path();
  LimitBody lb(in, budget);
  auto [copied, copyErr] = CopyToFile(lb, *f);
  // Closed before the rename, and the result counts: a write error may show only on close, and
  // Windows can refuse to rename an open file.
  auto closed = f->Close();
  if (copyErr || !closed || lb.TooLarge()) {
    (void)sys::Remove(tmp);
    // Has to be tested first: a body over the budget may arrive here with no copy error and a good
    // close, and then closed.error() below would have no error to read.
    if (lb.TooLarge()) return Err(413, "too_large", fmt::format(fmt::runtime(texts::kTooLarge), budget));
    return Err(500, "write_failed", texts::kWriteFailed + (copyErr ? copyErr->message : closed.error().message));
  }
  if (auto s = ReplaceFile(tmp, target); !s) {
    (void)sys::Remove(tmp);
    return Err(500, "rename_failed", texts::kRenameFailed + s.error().message);
  }
  return copied;
}

void HandleWrite(Ctx& c) {
  if (!RequirePost(c)) return;
  auto r = Resolve(c.deps, c.q.Get("path"));
  if (!r) return WriteErr(c.w, r.error());
  // A path with nothing there goes on, since a write may create the file.
  if (auto st = sys::Stat(r->abs); st && st->kind == sys::FileKind::Dir)
    return WriteErr(c.w, 400, "is_dir", texts::kWriteIsDir + r->abs);
  auto n = WriteBody(c.req.readBody, DirOf(r->abs), r->abs, kFileBudget);
  if (!n) return WriteErr(c.w, n.error());
  // The reply carries the size found on disk after the rename, or 0 if that lookup fails.
  int64_t size = 0;
  if (auto st = sys::Stat(r->abs)) size = st->size;
  Json j;
  j["bytes"] = size;
  j["op"] = "write";
  j["path"] = r->abs;
  WriteJSON(c.w, j);
}

void HandleMkdir(Ctx& c) {
  if (!RequirePost(c)) return;
  auto r = Resolve(c.deps, c.q.Get("path"));
  if (!r) return WriteErr(c.w, r.error());
  if (auto s = sys::MakeDirs(r->abs, 0755); !s) return WriteErr(c.w, 500, "mkdir_failed", texts::kMkdirFailed + s.error().message);
  Json j;
  j["op"] = "mkdir";
  j["path"] = r->abs;
  WriteJSON(c.w, j);
}

namespace {

// Compares whole strings, so abs must already be in the resolved form that RealShares gives.
bool isShareRoot(const Deps& deps, const std::string& abs) {
  for (auto& s : RealShares(deps))
    if (s == abs) return true;
  return false;
}

// Like Resolve, but a path whose last element is a link names the link itself.
R<Resolved> resolveNoFollow(const Deps& deps, const std::string& path) {
  auto full = Resolve(deps, path);
  if (text::Trim(path).empty() || deps.activeShares().empty()) return full;
  std::string expanded = deps.expandHome(path);
  std::string base = sys::path::Base(expanded);
  // These endings name no entry that could be a link. In "docs/link/" the folder behind the link
  // is meant, so the full resolution stands.
  if (base == "." || base == ".." || sys::path::IsSeparator(expanded.back()) || (base.size() == 1 && sys::path::IsSeparator(base[0])))
    return full;
  // Everything above the last element still goes through Resolve; only the last name is put back
  // unresolved.
  auto parent = Resolve(deps, sys::path::Dir(expanded));
  if (!parent) return full;
  std::string cand = JoinPath(parent->abs, base);
  // Holds even when full is an error, so a link can be moved or removed although Resolve refuses
  // the path through it.
  if (auto info = sys::Lstat(cand); info && info->kind == sys::FileKind::Link) return Resolved{parent->root, cand};
  return full;
}

}  // namespace

void HandleMv(Ctx& c) {
  if (!RequirePost(c)) return;
  auto from = resolveNoFollow(c.deps, c.q.Get("from"));
  if (!from) return WriteErr(c.w, from.error());
  auto to = resolveNoFollow(c.deps, c.q.Get("to"));
  if (!to) return WriteErr(c.w, to.error());
  // The link itself is moved, never what it points at.
  if (!sys::Lstat(from->abs)) return WriteErr(c.w, 404, "not_found", texts::kSourceMissing + from->abs);
  if (isShareRoot(c.deps, from->abs)) return WriteErr(c.w, 403, "share_root", texts::kMvShareRoot);
  // Lstat also finds a link whose target is gone, so such a name counts as taken.
  if (sys::Lstat(to->abs)) return WriteErr(c.w, 400, "already_exists", texts::kAlreadyExists + to->abs);
  if (auto s = sys::Rename(from->abs, to->abs, false); !s) return WriteErr(c.w, 500, "mv_failed", texts::kMvFailed + s.error().message);
  Json j;
  j["from"] = from->abs;
  j["op"] = "mv";
  j["to"] = to->abs;
  WriteJSON(c.w, j);
}

void HandleRm(Ctx& c) {
  if (!RequirePost(c)) return;
  auto r = resolveNoFollow(c.deps, c.q.Get("path"));
  if (!r) return WriteErr(c.w, r.error());
  auto info = sys::Lstat(r->abs);
  if (!info) return WriteErr(c.w, 404, "not_found", texts::kPathMissing + r->abs);
  if (isShareRoot(c.deps, r->abs)) return WriteErr(c.w, 403, "share_root", texts::kRmShareRoot);
  // A link to a folder has kind Link and skips this test, so the link goes however full the folder
  // is. If the listing fails, Remove decides.
  if (info->kind == sys::FileKind::Dir) {
    auto entries = sys::ReadDir(r->abs);
    if (entries && !entries->empty()) return WriteErr(c.w, 400, "not_empty", texts::kNotEmpty);
  }
  if (auto s = sys::Remove(r->abs); !s) return WriteErr(c.w, 500, "rm_failed", texts::kRmFailed + s.error().message);
  Json j;
  j["op"] = "rm";
  j["path"] = r->abs;
  WriteJSON(c.w, j);
}

}  // namespace fsserver

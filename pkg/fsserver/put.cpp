// "/put": a file, or a gzip-compressed tar unpacked into a folder, with exclude globs and
// mirror pruning.
#include <fmt/format.h>

#include <vector>

#include "pkg/base/text.h"
#include "pkg/fsserver/glob.h"
#include "pkg/fsserver/routes2.h"
#include "pkg/fsserver/texts.h"
#include "pkg/sys/casekey.h"
#include "pkg/sys/dir.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/walk.h"

namespace fsserver {

namespace sp = sys::path;

// Brings archive names and local paths to one spelling for the globs: "\a\b" becomes "a/b", and
// "." becomes empty, which Match takes as nothing to test.
std::string CleanRel(const std::string& p) {
  std::string s = p;
  for (char& ch : s)
    if (ch == '\\') ch = '/';
  s = sp::Clean(s, sp::Flavor::Posix);
  if (s.starts_with("/")) s.erase(0, 1);
  while (s.starts_with("./")) s.erase(0, 2);
  if (s == ".") s.clear();
  return s;
}

// Tries every leading part of the path, both whole and by its last name. For "a/node_modules/x"
// and the glob "node_modules", the part "a/node_modules" hits through its last name, so excluding
// a folder also excludes what lies below it.
std::optional<std::string> ExcludeSet::Match(const std::string& path) const {
  if (globs.empty()) return std::nullopt;
  std::string clean = CleanRel(path);
  if (clean.empty()) return std::nullopt;
  for (size_t end = 0; end <= clean.size(); end++) {
    if (end < clean.size() && clean[end] != '/') continue;
    std::string_view prefix(clean.data(), end);
    size_t slash = prefix.rfind('/');
    for (auto& g : globs) {
      // A malformed glob counts as no hit here; ParseExclude has already refused such globs with
      // an error.
      if (GlobMatch(g, prefix).value_or(false)) return g;
      if (slash != std::string_view::npos && GlobMatch(g, prefix.substr(slash + 1)).value_or(false)) return g;
    }
  }
  return std::nullopt;
}

namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += text::DecodeUTF8(s, i).second;
    n++;
  }
  return n;
}

// Cuts between characters, so the glob quoted in an error message does not end in half of one.
std::string firstCodePoints(std::string_view s, size_t max) {
  size_t i = 0;
  for (size_t n = 0; n < max && i < s.size(); n++) i += text::DecodeUTF8(s, i).second;
  return std::string(s.substr(0, i));
}

constexpr size_t kMaxGlobs = 32;
constexpr size_t kMaxGlobLen = 256;

}  // namespace

// Gives nullopt when no value is left after dropping blank ones. HandlePut relies on this to tell
// a request without excludes from one with them.
R<std::optional<ExcludeSet>> ParseExclude(const std::vector<std::string>& values) {
  ExcludeSet set;
  for (auto& v : values) {
    if (text::Trim(v).empty()) continue;
    // The limit counts characters, not bytes, so 256 accented letters still pass.
    if (size_t n = codePoints(v); n > kMaxGlobLen)
      return Err(400, "bad_exclude",
                 fmt::format(fmt::runtime(texts::kExcludeTooLong), kMaxGlobLen, n, firstCodePoints(v, 48)));
    // Matching against an empty name serves as a syntax check, because GlobMatch reads the pattern
    // to its end even after a mismatch.
    if (auto m = GlobMatch(v, ""); !m)
      return Err(400, "bad_exclude", fmt::format(fmt::runtime(texts::kExcludeBadGlob), m.error().message, v));
    set.globs.push_back(v);
  }
  // Counted after the loop, so the message can give the full number and blank values do not count.
  if (set.globs.size() > kMaxGlobs)
    return Err(400, "bad_exclude", fmt::format(fmt::runtime(texts::kExcludeTooMany), kMaxGlobs, set.globs.size()));
  if (set.globs.empty()) return std::optional<ExcludeSet>{};
  return std::optional<ExcludeSet>(std::move(set));
}

namespace {

// Key of a path in the written set. Windows folds letter case beyond ASCII: a name written
// as "Ä" into an existing "ä" must still count as written, or pruning would remove it.
std::string pathKey(const std::string& p) { return sys::CaseKey(p); }

// Writes the entry to a temporary file in the target's own folder and then puts it in place, so a
// copy that breaks off leaves an existing target as it was.
R<void> writeEntry(const std::string& target, tarball::Reader& tr, int64_t mode) {
  // Drops write access for group and others as well as the set-id bits, and makes sure the owner
  // can write: 0777 becomes 0755, and 0444 becomes 0644.
  uint32_t perm = static_cast<uint32_t>((mode & 0755) | 0200);
  auto denied = [&](const zum::Error& e) {
    return Err(403, "extract_denied", fmt::format(fmt::runtime(texts::kExtractDenied), target, e.message));
  };
  auto f = sys::FileWriter::CreateTemp(DirOf(target), kTempPrefix, perm);
  if (!f) return denied(f.error());
  std::string tmp = f->Path();
  auto fail = [&](const std::string& msg) {
    (void)f->Close();
    (void)sys::Remove(tmp);
    return Err(500, "extract_failed", msg);
  };
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = tr.Read(buf.data(), buf.size());
    if (!n) return fail(n.error().message);
    if (*n == 0) break;
    if (auto s = f->Write(std::string_view(buf.data(), *n)); !s) return fail(s.error().message);
  }
  // Closing can still report a failed write, so it is checked before the file may replace the
  // target.
  if (auto s = f->Close(); !s) {
    (void)sys::Remove(tmp);
    return Err(500, "extract_failed", s.error().message);
  }
  // Putting the file in place is its write onto the target: a target that refuses it (a
  // folder of that name) is refused as an unwritable target.
  if (auto s = ReplaceFile(tmp, target); !s) {
    (void)sys::Remove(tmp);
    return denied(s.error());
  }
  return {};
}

bool absoluteName(const std::string& name) {
#ifdef _WIN32
  if (!sp::VolumeName(name, sp::Flavor::Windows).empty()) return true;
#endif
  // Both slashes count on every platform, since an archive may have been packed on another one.
  return name.starts_with('/') || name.starts_with('\\');
}

}  // namespace

// Data is pulled through a chain: the tar reader asks the gzip reader, which asks the limited
// body. An entry that fails a name check is noted in skipped and the loop goes on; a broken
// archive or a failed write ends the extraction.
R<Extracted> ExtractTree(const Deps& deps, const tarball::Source& in, const std::string& root,
                         const std::optional<ExcludeSet>& excludes) {
  // The limit sits below the gzip reader, so kTreeBudget counts compressed bytes.
  auto lb = std::make_shared<LimitBody>(in, kTreeBudget);
  tarball::GzipReader gz([lb](char* b, size_t n) { return lb->Read(b, n); });
  if (auto s = gz.ReadHeader(); !s) return Err(400, "bad_archive", texts::kBadGzip + s.error().message);
  tarball::Reader tr([&gz](char* b, size_t n) { return gz.Read(b, n); });
  Extracted out;
  for (;;) {
    auto next = tr.Next();
    if (!next) return Err(400, "bad_archive", texts::kBadArchive + next.error().message);
    if (!*next) break;
    if (lb->TooLarge()) return Err(413, "too_large", fmt::format(fmt::runtime(texts::kTooLarge), kTreeBudget));
    const tarball::Header& h = **next;
    std::string rel = CleanRel(h.name);
    auto skip = [&](std::string reason) { out.skipped.push_back(SkipEntry{rel, std::move(reason)}); };
    // Tests the name as stored, because CleanRel has already taken the leading slash off rel.
    if (absoluteName(h.name)) {
      skip(texts::kSkipAbsolute);
      continue;
    }
    std::string target = sp::Join(root, sp::FromSlash(h.name));
    auto relToRoot = sp::Rel(root, target);
    // The separator test tells "../x", which leaves the root, from "..data", which is an ordinary
    // name. A result of "." is the root itself and is skipped too.
    bool escapes = !relToRoot || *relToRoot == "." || *relToRoot == ".." ||
                   (relToRoot->starts_with("..") && relToRoot->size() > 2 && sp::IsSeparator((*relToRoot)[2]));
#ifdef _WIN32
    // Names Windows would not keep as written could land elsewhere than they say.
    if (!escapes && !WindowsNameProblem(*relToRoot).empty()) escapes = true;
#endif
    if (escapes) {
      skip(texts::kSkipEscape);
      continue;
    }
    if (auto g = excludes ? excludes->Match(rel) : std::nullopt) {
      skip(fmt::format(fmt::runtime(texts::kSkipExclude), *g));
      continue;
    }
    // The tests so far look only at the name; the target must also pass Resolve, as the upload's
    // own path did in HandlePut.
    if (!Resolve(deps, target)) {
      skip(texts::kSkipFence);
      continue;
    }
    if (h.type == tarball::kTypeReg) {
      // An archive may hold a file without an entry for its folder. Folders made here are not put
      // into written; pruning spares them because they are not empty.
      if (auto s = sys::MakeDirs(DirOf(target), 0755); !s) return Err(500, "extract_failed", s.error().message);
      if (auto s = writeEntry(target, tr, h.mode); !s) return std::unexpected(s.error());
      out.files++;
      out.written.insert(pathKey(target));
    } else if (h.type == tarball::kTypeDir) {
      if (auto s = sys::MakeDirs(target, 0755); !s) return Err(500, "extract_failed", s.error().message);
      out.written.insert(pathKey(target));
    } else {
      skip(texts::kSkipSpecial);
    }
  }
  return out;
}

namespace {

// State of one pruning walk: visit removes files on the way down, leave removes emptied folders on
// the way up. It holds references, so it must not outlive the arguments of PruneExtraneous.
struct Pruner {
  const std::string& root;
  const std::set<std::string>& written;
  const std::optional<ExcludeSet>& excludes;
  Pruned counts;

  bool excluded(const std::string& p) const {
    if (!excludes) return false;
    // Excludes are matched relative to the root and with forward slashes, the same form
    // ExtractTree gives them, so what was skipped on upload is also spared here.
    auto rel = sp::Rel(root, p);
    if (!rel) return false;
    std::string r = *rel;
    for (char& ch : r)
      if (ch == '\\') ch = '/';
    return excludes->Match(r).has_value();
  }
  bool kept(const std::string& p, const std::string& name) const {
    // Names with the temporary prefix stay, as they may belong to another write still under way.
    return written.contains(pathKey(p)) || name.starts_with(kTempPrefix) || excluded(p);
  }
  void remove(const std::string& p) {
    // A failed removal is only counted, so one stubborn file does not stop the rest of the
    // pruning.
    if (sys::Remove(p)) {
      counts.removed++;
    } else {
      counts.removeFailed++;
    }
  }
  // Everything but folders first, on the way down; folders that cannot be listed are passed
  // over with their contents.
  sys::WalkStep visit(const sys::WalkEntry& e) {
    if (!e.IsRoot() && e.info.kind == sys::FileKind::File && !kept(e.path, e.info.name)) remove(e.path);
    return sys::WalkStep::Continue;
  }
  // A folder once its contents are done (deepest first, as the walk leaves them): removed when
  // nothing is left in it.
  void leave(const sys::WalkEntry& e) {
    if (e.IsRoot() || kept(e.path, e.info.name)) return;
    // Listed afresh, because the walk read this folder before its contents were removed.
    auto entries = sys::ReadDir(e.path);
    if (!entries || entries->empty()) remove(e.path);
  }
};

}  // namespace

// Expects the set ExtractTree filled for the same root, since entries are found by the key of
// their full path.
Pruned PruneExtraneous(const std::string& root, const std::set<std::string>& written,
                       const std::optional<ExcludeSet>& excludes) {
  Pruner p{root, written, excludes, {}};
  sys::Walk(
      root, [&](const sys::WalkEntry& e) { return p.visit(e); }, [&](const sys::WalkEntry& e) { p.leave(e); });
  return p.counts;
}

void HandlePut(Ctx& c) {
  if (!RequirePost(c)) return;
  auto r = Resolve(c.deps, c.q.Get("path"));
  if (!r) return WriteErr(c.w, r.error());
  // Parsed before anything is written, so a bad glob leaves the target untouched.
  auto excludes = ParseExclude(c.q.All("exclude"));
  if (!excludes) return WriteErr(c.w, excludes.error());
  std::string layout = c.q.Get("layout");
  if (layout.empty() || layout == "file") {
    // A failed Stat is no error here, as the file need not exist yet.
    if (auto st = sys::Stat(r->abs); st && st->kind == sys::FileKind::Dir)
      return WriteErr(c.w, 400, "is_dir", texts::kPutIsDir);
    auto n = WriteBody(c.req.readBody, DirOf(r->abs), r->abs, kFileBudget);
    if (!n) return WriteErr(c.w, n.error());
    Json j;
    j["bytes"] = *n;
    j["layout"] = "file";
    j["op"] = "put";
    j["path"] = r->abs;
    return WriteJSON(c.w, j);
  }
  if (layout != "tree") return WriteErr(c.w, 400, "bad_layout", texts::kBadLayout);
  if (auto st = sys::Stat(r->abs); !st || st->kind != sys::FileKind::Dir) {
    if (!sys::MakeDirs(r->abs, 0755)) return WriteErr(c.w, 400, "not_a_dir", texts::kTargetNotDir + r->abs);
  }
  bool mirror = c.q.Get("mirror") == "1";
  auto ex = ExtractTree(c.deps, c.req.readBody, r->abs, *excludes);
  // Leaving here matters for mirror: after a failed extraction written is incomplete, and pruning
  // by it would delete files the archive does contain.
  if (!ex) return WriteErr(c.w, ex.error());
  Pruned pr;
  if (mirror) pr = PruneExtraneous(r->abs, ex->written, *excludes);
  Json j;
  j["files"] = ex->files;
  j["layout"] = "tree";
  j["op"] = "put";
  j["path"] = r->abs;
  j["remove_failed"] = pr.removeFailed;
  j["removed"] = pr.removed;
  // The shape of "skipped" depends on the request: a list with reasons when excludes were given,
  // otherwise just a number.
  if (*excludes) {
    Json list = Json::array();
    for (auto& s : ex->skipped) list.push_back(Json{{"path", s.path}, {"reason", s.reason}});
    j["skipped"] = list;
  } else {
    j["skipped"] = ex->skipped.size();
  }
  WriteJSON(c.w, j);
}

}  // namespace fsserver

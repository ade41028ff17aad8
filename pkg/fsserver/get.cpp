// "/get": a file (whole or one range) or a folder as a gzip-compressed tar stream.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/fence/fence.h"
#include "pkg/fsserver/routes2.h"
#include "pkg/fsserver/texts.h"
#include "pkg/sys/path.h"
#include "pkg/sys/walk.h"

namespace fsserver {

namespace sp = sys::path;

namespace {

constexpr size_t kCopyBuf = 256 * 1024;

void streamFile(Ctx& c, const std::string& abs, int64_t size) {
  auto rg = ParseRange(c.req.headers.Get("Range"), size);
  if (!rg) {
    c.w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    return WriteErr(c.w, 416, "range_not_satisfiable", rg.error().message);
  }
  auto f = sys::FileReader::Open(abs);
  if (!f) {
    if (zum::Is(f.error(), sys::kErrNotRegular)) return WriteErr(c.w, 400, "not_a_file", texts::kNotRegularOrDir + abs);
    return WriteErr(c.w, OpenErr(f.error(), abs));
  }
  if (auto s = f->Seek(rg->start); !s) return WriteErr(c.w, 500, "seek_failed", s.error().message);
  int64_t n = size > 0 ? rg->end - rg->start + 1 : 0;
  c.w.Header().Set("Content-Type", "application/octet-stream");
  c.w.Header().Set("Content-Length", std::to_string(n));
  c.w.Header().Set("X-Content-Size", std::to_string(size));
  if (rg->partial) {
    c.w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", rg->start, rg->end, size));
    c.w.WriteHeader(206);
  } else {
    c.w.WriteHeader(200);
  }
  std::vector<char> buf(kCopyBuf);
  while (n > 0) {
    auto r = f->Read(buf.data(), static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size()))));
    if (!r || *r == 0) break;  // the reply ends short
    if (!c.w.Write(std::string_view(buf.data(), *r))) break;
    n -= static_cast<int64_t>(*r);
  }
  f->Close();
}

// The tar of a tree, one walk entry at a time.
class TarWalker {
 public:
  TarWalker(tarball::Writer& tw, const std::string& root, const std::vector<std::string>& shares)
      : tw_(tw), shares_(shares), realRoot_(sys::RealPath(root).value_or(root)) {}

  // false once the archive had to end early.
  bool ok() const { return ok_; }

  sys::WalkStep visit(const sys::WalkEntry& e) {
    if (e.IsRoot()) return e.entries ? sys::WalkStep::Continue : sys::WalkStep::Stop;  // not archived itself
    auto info = sys::Lstat(e.path);
    // Left out: what cannot be looked at, a folder that cannot be listed (with its contents),
    // and what changed its kind since the listing.
    if (!info || (info->kind == sys::FileKind::Dir) != (e.info.kind == sys::FileKind::Dir) ||
        (info->kind == sys::FileKind::Dir && !e.entries))
      return sys::WalkStep::SkipChildren;
    tarball::Header h;
    h.name = e.rel;  // "/" between names on every system
    h.mode = info->mode;
    h.mtime = UnixSeconds(info->mtime_ns + 500000000);
    switch (info->kind) {
      case sys::FileKind::File:
        h.type = tarball::kTypeReg;
        h.size = info->size;
        return addFile(e.path, h) ? sys::WalkStep::Continue : stop();
      case sys::FileKind::Dir:
        h.type = tarball::kTypeDir;
        h.name += "/";
        break;
      case sys::FileKind::Link: h.type = tarball::kTypeSymlink; break;
      case sys::FileKind::CharDevice: h.type = tarball::kTypeChar; break;
      case sys::FileKind::BlockDevice: h.type = tarball::kTypeBlock; break;
      case sys::FileKind::Fifo: h.type = tarball::kTypeFifo; break;
      default: return sys::WalkStep::Continue;  // sockets and the like
    }
    return tw_.WriteHeader(h) ? sys::WalkStep::Continue : stop();
  }

 private:
  sys::WalkStep stop() {
    ok_ = false;
    return sys::WalkStep::Stop;
  }

  // The opened file is the entry itself, inside a share: not a link that the listing took
  // for a file (Wine shows a link to a file made on the Linux side as that file).
  bool isItself(const sys::FileReader& f, const std::string& rel) const {
    auto final = f.FinalPath();
    if (!final) return false;
    std::string expected = sp::Join(realRoot_, sp::FromSlash(rel));
    auto same = sp::Rel(expected, *final);
    if (!same || *same != ".") return false;
    return std::any_of(shares_.begin(), shares_.end(), [&](const std::string& s) { return fence::Within(s, *final); });
  }

  // false ends the walk. A file that cannot be opened ends it after its header; one that is
  // not itself goes in as a link, without its content.
  bool addFile(const std::string& full, tarball::Header& h) {
    auto f = sys::FileReader::Open(full);
    if (!f) {
      (void)tw_.WriteHeader(h);
      return false;
    }
    if (!isItself(*f, h.name)) {
      h.type = tarball::kTypeSymlink;
      h.size = 0;
      h.mode = 0777;
      return tw_.WriteHeader(h).has_value();
    }
    if (!tw_.WriteHeader(h)) return false;
    while (tw_.Remaining() > 0) {
      auto r = f->Read(buf_.data(), static_cast<size_t>(std::min<int64_t>(tw_.Remaining(), static_cast<int64_t>(buf_.size()))));
      if (!r || *r == 0) break;  // shrank: the archive ends without its trailer
      if (!tw_.Write(std::string_view(buf_.data(), *r))) return false;
    }
    return tw_.Remaining() == 0;
  }

  tarball::Writer& tw_;
  const std::vector<std::string>& shares_;
  std::string realRoot_;
  std::vector<char> buf_ = std::vector<char>(kCopyBuf);
  bool ok_ = true;
};

void streamDirTar(Ctx& c, const std::string& abs) {
  auto st = sys::Stat(abs);
  if (!st) return WriteErr(c.w, StatErr(st.error(), abs));
  c.w.Header().Set("Content-Type", "application/x-tar");
  c.w.Header().Set("X-Archive-Format", "tar+gzip");
  c.w.Header().Set("X-Tree-Files", "1");
  c.w.WriteHeader(200);
  tarball::GzipWriter gz([&](std::string_view d) { return c.w.Write(d); });
  tarball::Writer tw([&](std::string_view d) { return gz.Write(d); });
  if (WriteTreeTar(tw, abs, RealShares(c.deps))) (void)tw.Close();
  (void)gz.Close();
}

}  // namespace

bool WriteTreeTar(tarball::Writer& tw, const std::string& dir, const std::vector<std::string>& shares) {
  TarWalker walker(tw, dir, shares);
  sys::Walk(dir, [&](const sys::WalkEntry& e) { return walker.visit(e); });
  return walker.ok();
}

zum::Result<ByteRange> ParseRange(const std::string& header, int64_t size) {
  ByteRange whole{0, size - 1, false};
  if (header.empty() || size <= 0 || !header.starts_with("bytes=")) return whole;
  std::string_view spec = std::string_view(header).substr(6);
  size_t dash = spec.find('-');
  if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos) return whole;
  std::string_view first = text::Trim(spec.substr(0, dash)), last = text::Trim(spec.substr(dash + 1));
  if (first.empty() && last.empty()) return whole;
  if (first.empty()) {
    auto n = ParseInt64(last);
    if (!n || *n <= 0) return zum::Fail(texts::kBadRange);
    return ByteRange{size - std::min(*n, size), size - 1, true};
  }
  auto start = ParseInt64(first);
  if (!start || *start < 0 || *start >= size)
    return zum::Fail(fmt::format(fmt::runtime(texts::kRangeStartBeyond), size));
  if (last.empty()) return ByteRange{*start, size - 1, true};
  auto end = ParseInt64(last);
  if (!end || *end < *start) return zum::Fail(texts::kBadRange);
  return ByteRange{*start, std::min(*end, size - 1), true};
}

void HandleGet(Ctx& c) {
  auto r = Resolve(c.deps, c.q.Get("path"));
  if (!r) return WriteErr(c.w, r.error());
  auto st = StatAllowed(r->abs);
  if (!st) return WriteErr(c.w, st.error());
  if (st->kind == sys::FileKind::Dir) return streamDirTar(c, r->abs);
  if (st->kind != sys::FileKind::File) return WriteErr(c.w, 400, "not_a_file", texts::kNotRegularOrDir + r->abs);
  streamFile(c, r->abs, static_cast<int64_t>(st->size));
}

}  // namespace fsserver

// "/read": a slice of a file of at most 2 MiB.
#include <optional>

#include <fmt/format.h>

#include "pkg/base/readfull.h"
#include "pkg/fsserver/service.h"
#include "pkg/fsserver/texts.h"
#include "pkg/sys/sha256.h"

namespace fsserver {

namespace {

constexpr int64_t kReadCap = 2097152;

// The bytes read, together with the size of the whole file they come from.
struct Chunk {
  std::string bytes;
  int64_t size = 0;
};

R<Chunk> readChunk(const std::string& abs, int64_t offset, int64_t amount) {
  auto f = sys::FileReader::Open(abs);
  if (!f) {
    if (zum::Is(f.error(), sys::kErrNotRegular)) return Err(400, "not_a_file", texts::kNotAFile + abs);
    return std::unexpected(OpenErr(f.error(), abs));
  }
  // Asks the opened file, not the path again, so the size and the bytes belong to the same file
  // even if the path has been replaced since HandleRead looked.
  auto st = f->Stat();
  if (!st) return Err(403, "stat_denied", texts::kOpenedStatDenied + st.error().message);
  if (st->kind == sys::FileKind::Dir) return Err(400, "is_dir", texts::kReadIsDir);
  int64_t size = static_cast<int64_t>(st->size);
  // An offset equal to the size is allowed and reads nothing: for 10 bytes, offset 10 gives an
  // empty slice and 11 an error.
  if (offset > size) return Err(400, "offset_out_of_range", fmt::format(fmt::runtime(texts::kOffsetOutOfRange), offset, size));
  if (auto s = f->Seek(offset); !s) return Err(500, "seek_failed", s.error().message);
  Chunk c;
  c.size = size;
  // Filled by the reads, so not zeroed first.
  std::optional<zum::Error> failed;
  // Reserves the full amount and keeps what was read, which is less near the end of the file. The
  // callback can only return a length, so an error travels out through failed.
  c.bytes.resize_and_overwrite(static_cast<size_t>(amount), [&](char* p, size_t n) {
    zum::FullRead r = zum::ReadFull([&](char* at, size_t room) { return f->Read(at, room); }, p, n);
    failed = std::move(r.error);
    return failed ? size_t{0} : r.n;
  });
  if (failed) return Err(500, "read_failed", failed->message);
  return c;
}

}  // namespace

void HandleRead(Ctx& c) {
  auto r = Resolve(c.deps, c.q.Get("path"));
  if (!r) return WriteErr(c.w, r.error());
  auto st = StatAllowed(r->abs);
  if (!st) return WriteErr(c.w, st.error());
  int64_t offset = 0;
  if (std::string o = c.q.Get("offset"); !o.empty()) {
    auto v = ParseInt64(o);
    if (!v || *v < 0) return WriteErr(c.w, 400, "bad_offset", texts::kBadOffset);
    offset = *v;
  }
  int64_t amount = kReadCap;
  // Stays true without a len, since the caller then wants everything and only the cap limits the
  // reply.
  bool beyondCap = true;
  if (std::string l = c.q.Get("len"); !l.empty()) {
    auto v = ParseInt64(l);
    if (!v || *v < 0) return WriteErr(c.w, 400, "bad_len", texts::kBadLen);
    beyondCap = *v > kReadCap;
    amount = std::min(*v, kReadCap);
  }
  // The type is known before anything is opened: a FIFO or device would hold the open.
  if (st->kind == sys::FileKind::Dir) return WriteErr(c.w, 400, "is_dir", texts::kReadIsDir);
  if (st->kind != sys::FileKind::File) return WriteErr(c.w, 400, "not_a_file", texts::kNotAFile + r->abs);
  auto chunk = readChunk(r->abs, offset, amount);
  if (!chunk) return WriteErr(c.w, chunk.error());
  auto& h = c.w.Header();
  // Marks a reply cut by the cap, not one cut by the caller's len. A 5000000-byte file read
  // without len gets the mark at offset 0, but not at 4000000, where the slice reaches the end.
  if (beyondCap && offset + static_cast<int64_t>(chunk->bytes.size()) < chunk->size) {
    h.Set("X-Content-Truncated", "1");
    h.Set("X-Content-Max-Len", std::to_string(kReadCap));
  }
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Length", std::to_string(chunk->bytes.size()));
  h.Set("X-Content-Size", std::to_string(chunk->size));
  // The checksum covers the slice sent, while X-Content-Size gives the whole file's size.
  h.Set("X-Content-Sha256", sys::Sha256Hex(chunk->bytes));
  c.w.WriteHeader(200);
  (void)c.w.Write(chunk->bytes);
}

}  // namespace fsserver

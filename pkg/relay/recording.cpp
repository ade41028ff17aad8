// The record sink's slot and the completeness check of a recording: a scan of the file's
// top-level MP4 boxes.
#include <atomic>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/relay/record_sink.h"
#include "pkg/sys/fileio.h"
#include "pkg/sys/fs.h"

namespace relay {

namespace {

std::atomic<std::shared_ptr<RecordSink>>& sinkSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<RecordSink>>;
  return *slot;
}

// Reads exactly n bytes at off: false when the file ends first.
zum::Result<bool> readFull(const sys::FileReader& f, char* buf, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    auto r = f.ReadAt(buf + got, n - got, off + static_cast<int64_t>(got));
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return false;
    got += *r;
  }
  return true;
}

uint64_t bigEndian(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

struct topAtoms {
  bool ftyp = false, moov = false;
};

zum::Result<topAtoms> scanTopAtoms(const sys::FileReader& f) {
  topAtoms seen;
  int64_t off = 0;
  for (int boxes = 0; boxes < 4096; boxes++) {
    char head[8];
    auto full = readFull(f, head, 8, off);
    if (!full) return std::unexpected(full.error());
    if (!*full) break;
    int64_t size = static_cast<int64_t>(bigEndian(head, 4));
    std::string type(head + 4, 4);
    if (size == 1) {
      char wide[8];
      auto more = readFull(f, wide, 8, off + 8);
      if (!more) return std::unexpected(more.error());
      if (!*more) return zum::Fail("unexpected EOF");
      size = static_cast<int64_t>(bigEndian(wide, 8));
    }
    if (type == "ftyp") seen.ftyp = true;
    if (type == "moov") seen.moov = true;
    if (size == 0) break;
    if (size < 8) return zum::Fail(fmt::format("原子 {} 长度非法（{}）", text::Quote(type), size));
    // A size past the largest offset ends the scan like a box past the end of the file.
    if (size > std::numeric_limits<int64_t>::max() - off) break;
    off += size;
  }
  return seen;
}

}  // namespace

void SetRecordSink(RecordSink sink) {
  sinkSlot().store(sink ? std::make_shared<RecordSink>(std::move(sink)) : nullptr);
}

MP4Verdict MP4Complete(const std::string& path) {
  if (path.empty()) return {false, 0, "这场共享没要录像（没有录像路径）"};
  auto info = sys::Stat(path);
  if (!info) return {false, 0, "文件不存在：" + info.error().message};
  if (info->IsDir()) return {false, 0, "路径是目录，不是文件"};
  if (info->size == 0) return {false, 0, "文件是空的（0 字节）"};
  const auto size = static_cast<int64_t>(info->size);
  auto f = sys::FileReader::Open(path);
  if (!f) return {false, size, "打不开：" + f.error().message};
  auto seen = scanTopAtoms(*f);
  f->Close();
  if (!seen) return {false, size, "读不出 mp4 原子表：" + seen.error().message};
  if (!seen->ftyp) return {false, size, "不是 mp4（缺 ftyp 原子）"};
  if (!seen->moov) return {false, size, "mp4 没收尾（缺 moov 原子——采集/ffmpeg 没走完收尾，是截断文件）"};
  return {true, size, ""};
}

}  // namespace relay

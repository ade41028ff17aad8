// The end of a share: where its recording goes, how "screen-publish-stop" ends glimcast, when a
// recording counts as complete, and the hand-off of a complete one to the record sink.
#include <atomic>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/readfull.h"
#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "pkg/config/config.h"
#include "pkg/fence/fence.h"
#include "pkg/relay/internal.h"
#include "pkg/relay/logline.h"
#include "pkg/relay/mp4.h"
#include "pkg/relay/relay.h"
#include "pkg/relay/shot.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"

namespace relay {

namespace {

constexpr int kMaxTopAtoms = 4096;
constexpr uint32_t kRecordDirMode = 0755;

std::string recordingsDir() { return sys::path::Join(config::ShareDir(), "recordings"); }

// Reads exactly n bytes at off: false at the end of the file before n bytes.
zum::Result<bool> readFull(const sys::FileReader& f, char* buf, size_t n, int64_t off) {
  const zum::FullRead r =
      zum::ReadFull([&](char* at, size_t room) { return f.ReadAt(at, room, off + (at - buf)); }, buf, n);
  if (r.error) return std::unexpected(*r.error);
  return r.n == n;
}

uint64_t bigEndian(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

processEnds defaultProcessEnds() {
  return {
      [](sys::Process& p) { (void)p.AskToEnd(); },
      [](sys::Process& p) { (void)p.ForceEndTree(); },
      [](sys::Process& p) { (void)p.KillTree(); },
  };
}

void Service::forceEnd(sys::Supervised& p) {
  if (p.Ended()) return;
  const auto& cfg = s_->deps;
  cfg.ends.force(p.Proc());
  // taskkill may be missing, refused, or (Wine) end nothing: then our own handle ends it.
  if (p.WaitEnd(std::chrono::steady_clock::now() + cfg.waits.forcedGrace)) return;
  cfg.ends.own(p.Proc());
  p.WaitEnd(std::chrono::steady_clock::now() + cfg.waits.ownEndLimit);
}

std::string defaultRecordName(int64_t meetingId, std::chrono::system_clock::time_point now) {
  const std::string stamp = text::FormatLocal(std::chrono::system_clock::to_time_t(now), "%Y%m%d-%H%M%S");
  return fmt::format("meeting-{}-{}.mp4", meetingId, stamp);
}

std::string resolveRecordPath(const screenPublishReq& req, std::chrono::system_clock::time_point now) {
  if (req.record_path.empty() && !req.record) return "";
  const std::string dir = recordingsDir();
  // Made before the check below: a missing folder has no real path to confine to (a share
  // reached through a link would then look outside it), and glimcast cannot write into it.
  if (auto st = sys::MakeDirs(dir, kRecordDirMode); !st) {
    LogLine(fmt::format(texts::kRecordDirFailed, st.error().message));
    return "";
  }
  if (req.record_path.empty()) return sys::path::Join(dir, defaultRecordName(req.meeting_id, now));
  // Only inside the recordings folder: the platform must not name any file for glimcast to
  // overwrite, nor one to be uploaded later.
  auto inside = fence::ResolvePathLoose(dir, req.record_path);
  if (!inside) {
    LogLine(fmt::format(texts::kRecordPathOutside, req.record_path));
    return "";
  }
  return *inside;
}

zum::Result<atomScan> scanTopAtoms(const sys::FileReader& f) {
  atomScan seen;
  int64_t off = 0;
  for (int boxes = 0; boxes < kMaxTopAtoms;) {
    char head[8];
    auto full = readFull(f, head, sizeof head, off);
    if (!full) return std::unexpected(full.error());
    if (!*full) break;
    int64_t size = static_cast<int64_t>(bigEndian(head, 4));
    const std::string type(head + 4, 4);
    if (size == 1) {
      char large[8];
      auto got = readFull(f, large, sizeof large, off + 8);
      if (!got) return std::unexpected(got.error());
      if (!*got) return zum::Fail("EOF");
      size = static_cast<int64_t>(bigEndian(large, 8));
    }
    if (type == "ftyp") seen.ftyp = true;
    if (type == "moov") seen.moov = true;
    if (size == 0) break;  // runs to the end of the file
    ++boxes;
    if (size < 8) return zum::Fail(fmt::format(texts::kBadAtomSize, text::Quote(type), size));
    // A size past the largest offset ends the scan like a box past the end of the file.
    if (size > std::numeric_limits<int64_t>::max() - off) break;
    off += size;
  }
  return seen;
}

MP4Verdict artifactDetail(const std::string& path) {
  if (path.empty()) return {false, 0, texts::kNoRecordPath};
  auto info = sys::Stat(path);
  if (!info) return {false, 0, fmt::format(texts::kArtifactMissing, info.error().message)};
  if (info->IsDir()) return {false, 0, texts::kArtifactIsDir};
  if (info->size == 0) return {false, 0, texts::kArtifactEmpty};
  const auto size = static_cast<int64_t>(info->size);
  auto f = sys::FileReader::Open(path);
  if (!f) return {false, size, fmt::format(texts::kArtifactNoOpen, f.error().message)};
  auto seen = scanTopAtoms(*f);
  f->Close();
  if (!seen) return {false, size, fmt::format(texts::kArtifactNoScan, seen.error().message)};
  if (!seen->ftyp) return {false, size, texts::kArtifactNoFtyp};
  if (!seen->moov) return {false, size, texts::kArtifactNoMoov};
  return {true, size, ""};
}

MP4Verdict MP4Complete(const std::string& path) { return artifactDetail(path); }

std::pair<bool, int64_t> waitRecordArtifact(const std::string& path, std::chrono::milliseconds limit,
                                            std::chrono::milliseconds poll) {
  if (path.empty()) return {false, 0};
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (auto v = artifactDetail(path); v.complete) return {true, v.size};
    if (std::chrono::steady_clock::now() - start >= limit) break;
    std::this_thread::sleep_for(poll);
  }
  auto last = artifactDetail(path);
  if (!last.complete) LogLine(fmt::format(texts::kNoArtifact, path, last.reason));
  return {last.complete, last.size};
}

void Service::handOffRecording(const std::string& path, int64_t meetingId) {
  if (path.empty()) return;
  auto v = artifactDetail(path);
  if (!v.complete) {
    LogLine(fmt::format(texts::kHandOffNothing, path, v.reason));
    return;
  }
  LogLine(fmt::format(texts::kHandOffDone, path, v.size));
  if (auto sink = s_->sink.load()) (*sink)(std::to_string(meetingId), path);
  else LogLine(fmt::format(texts::kHandOffNoSink, path));
}

Service::stopResult Service::stopShareLocked() {
  auto& slot = s_->publication;
  auto cap = std::move(slot.cap);
  std::string path = std::move(slot.path);
  slot.cap.reset();
  slot.path.clear();
  if (!cap) return {};
  const auto& cfg = s_->deps;
  if (!cap->Ended()) cfg.ends.ask(cap->Proc());
  stopResult r;
  if (!path.empty()) {
    auto [complete, size] = waitRecordArtifact(path, cfg.waits.artifactLimit, cfg.waits.artifactPoll);
    r = {path, complete, size};
  } else {
    cap->WaitEnd(std::chrono::steady_clock::now() + cfg.waits.noRecordPause);
  }
  forceEnd(*cap);
  return r;
}

zum::Result<std::string> Service::opScreenPublishStop(std::string_view) {
  auto& slot = s_->publication;
  std::lock_guard lk(slot.mu);
  if (!slot.cap) return dumpJSON(ojson{{"ok", true}, {"note", texts::kNoShareRunning}});
  auto r = stopShareLocked();
  return dumpJSON(ojson{{"ok", true}, {"record_path", r.path}, {"has_record", r.has_record}, {"record_bytes", r.bytes}});
}

}  // namespace relay

/*
 * Answers the screenshot op and holds text and path helpers that the share ops use too.
 * opScreenshot reads and clamps the request, fixes one deadline for the whole capture and lets
 * captureWithHelperOrLegacy choose between the screenshot program and the legacy road; the result
 * becomes a JSON reply, with a cancel as a reply of its own. finalizeCapture turns a PNG file into
 * checked bytes, shrinking the file on disk first when it is too large. TempFolder ties a
 * request's files to a scope.
 */
#include "pkg/relay/shot.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "pkg/base/base64.h"
#include "pkg/base/text.h"
#include "pkg/relay/internal.h"
#include "pkg/relay/relay.h"
#include "pkg/sys/dir.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/lookpath.h"
#include "pkg/sys/path.h"
#include "pkg/sys/random.h"

namespace relay {

namespace {

// Both the default and the upper limit: a request can make the picture smaller than this, not
// larger.
constexpr int64_t kDefaultMaxEdge = 2048;
constexpr int64_t kSmallestMaxEdge = 256;
constexpr int64_t kHelperTimeoutMs = 100000;
constexpr int64_t kLegacyTimeoutMs = 60000;
constexpr int64_t kLongestTimeoutMs = 600000;
// A multiple of three (3 * 16384), so a full slice encodes to 65536 characters without padding and
// the slices can simply be joined. Another size must stay divisible by three.
constexpr size_t kBase64Slice = 49152;
constexpr size_t kFirstLineBytes = 300;

#ifdef _WIN32
constexpr const char* kShotHelperFile = "CorvaneShot.exe";
#else
constexpr const char* kShotHelperFile = "CorvaneShot";
#endif

// Reads four bytes, highest first. The casts through uint8_t keep a byte from 0x80 up from being
// sign-extended where char is signed. The caller must make sure that at + 3 is inside b.
uint32_t be32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

std::string screenshotReply(const screenshotCapture& c) {
  ojson res;
  res["ok"] = true;
  res["media_type"] = "image/png";
  res["image_b64"] = base64Chunked(c.PNG);
  res["width"] = c.Width;
  res["height"] = c.Height;
  // The size of the PNG itself, not of its base64 text.
  res["bytes"] = c.PNG.size();
  return dumpJSON(res);
}

}  // namespace

// Zero or less means "not given" and yields the default, while a small positive value is raised: 0
// gives 2048, 100 gives 256.
int64_t clampMaxEdge(int64_t v) {
  if (v <= 0) return kDefaultMaxEdge;
  return std::clamp(v, kSmallestMaxEdge, kDefaultMaxEdge);
}

int64_t defaultScreenshotTimeoutMsFor(std::string_view helper) { return helper.empty() ? kLegacyTimeoutMs : kHelperTimeoutMs; }
int64_t defaultScreenshotTimeoutMs() { return defaultScreenshotTimeoutMsFor(shotHelperPath()); }

// There is no lower limit: 1 stays 1 ms. Only zero and negative values fall back to the default,
// which depends on whether a screenshot program is found.
int64_t clampScreenshotTimeoutMs(int64_t v) {
  if (v <= 0) return defaultScreenshotTimeoutMs();
  return std::min(v, kLongestTimeoutMs);
}

std::vector<std::string> shotHelperCandidatesFor(std::string_view exe) {
  return {sys::path::Join(sys::path::Dir(exe), kShotHelperFile)};
}

// The path from the environment is returned without a check, so a wrong one shows up only when the
// program is started. Otherwise links are resolved first, so that a linked executable finds the
// program beside its real file; if resolving fails, the unresolved path is used.
std::string shotHelperPath() {
  if (std::string fromEnv(text::Trim(sys::Getenv("ZUM_SHOT_HELPER"))); !fromEnv.empty()) return fromEnv;
  auto exe = sys::ExecutablePath();
  if (!exe) return "";
  std::string real = *exe;
  if (auto r = sys::RealPath(*exe)) real = *r;
  for (const auto& c : shotHelperCandidatesFor(real)) {
    if (auto st = sys::Stat(c); st && !st->IsDir()) return c;
  }
  return "";
}

// Looks at the first 24 bytes only: signature at 0, chunk type at 12, width at 16, height at 20.
// Damaged pixel data therefore passes. The length test must come first, as the reads after it rely
// on it. int64_t keeps a side above 2^31 positive.
zum::Result<std::pair<int64_t, int64_t>> pngSize(std::string_view b) {
  if (b.size() < 24) return zum::Fail(fmt::format(texts::kPNGShort, b.size()));
  if (b.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return zum::Fail(texts::kNotPNG);
  if (b.substr(12, 4) != "IHDR") return zum::Fail(texts::kNoIHDR);
  const int64_t w = be32(b, 16), h = be32(b, 20);
  if (w == 0 || h == 0) return zum::Fail(fmt::format(texts::kBadPNGSize, w, h));
  return std::pair{w, h};
}

bool needsResize(int64_t w, int64_t h, int64_t maxEdge) { return std::max(w, h) > maxEdge; }

// Neither side may be missing: with both at 0 the scale would divide by zero, and pngSize refuses
// such sizes. For 4096x1025 at 2048 the scale is 0.5, and 512.5 rounds to the even 512.
std::pair<int64_t, int64_t> resizedSize(int64_t w, int64_t h, int64_t maxEdge) {
  const double scale = double(maxEdge) / double(std::max(w, h));
  // nearbyint rounds half to even in the default rounding mode.
  auto side = [&](int64_t v) { return std::max<int64_t>(1, int64_t(std::nearbyint(double(v) * scale))); };
  return {side(w), side(h)};
}

// A picture that fits is returned byte for byte. After a resize both the bytes and the size are
// read again, so that the reply describes the file as it now is.
zum::Result<screenshotCapture> finalizeCapture(const std::string& path, int64_t maxEdge) {
  auto data = sys::ReadFile(path);
  if (!data) return zum::Fail(fmt::format(texts::kReadShot, data.error().message));
  auto size = pngSize(*data);
  if (!size) return zum::Fail(fmt::format(texts::kShotUnusable, size.error().message));
  if (needsResize(size->first, size->second, maxEdge)) {
    // Passed on unwrapped, since resizePNG has already put its own prefix on the message.
    if (auto st = resizePNG(path, maxEdge); !st) return std::unexpected(st.error());
    data = sys::ReadFile(path);
    if (!data) return zum::Fail(fmt::format(texts::kReadResized, data.error().message));
    size = pngSize(*data);
    if (!size) return zum::Fail(fmt::format(texts::kResizedUnusable, size.error().message));
  }
  return screenshotCapture{std::move(*data), size->first, size->second};
}

std::string base64Chunked(std::string_view data) {
  std::string out;
  // The exact final length: four characters for every three bytes begun.
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t at = 0; at < data.size(); at += kBase64Slice) out += base64::Encode(data.substr(at, kBase64Slice));
  return out;
}

// The limit counts bytes, and CutUTF8 keeps the cut from splitting a character. The ellipsis comes
// on top, so a cut line can be slightly longer than the limit.
std::string firstLine(std::string_view s) {
  s = text::Trim(s);
  // The second trim removes a carriage return left before the line feed.
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = text::Trim(s.substr(0, nl));
  if (s.size() > kFirstLineBytes) return std::string(text::CutUTF8(s, kFirstLineBytes)) + "…";
  return std::string(s);
}

std::string powershellPath() {
  for (const char* name : {"powershell", "powershell.exe", "pwsh", "pwsh.exe"}) {
    if (auto found = sys::LookPath(name)) return *found;
  }
  // With nothing found the bare name is returned, so the failure surfaces when the caller starts
  // it.
  return "powershell";
}

// Walks whole characters, because the typographic quotes take three bytes in UTF-8, and doubles by
// repeating the original bytes. The enclosing quotes are the caller's to add.
std::string psSingleQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = text::DecodeUTF8(s, i);
    auto piece = s.substr(i, n);
    out += piece;
    if (c == U'\'' || (c >= 0x2018 && c <= 0x201B)) out += piece;
    i += n;
  }
  return out;
}

std::string exitStatusText(int64_t code) { return fmt::format(texts::kExitStatus, code); }

CaptureOutcome captureWithHelperOrLegacy(Deadline deadline, int64_t maxEdge, const ScreenCaptureFunc& capture,
                                         const LegacyCapture& legacy) {
  const std::string helper = shotHelperPath();
  if (!helper.empty() && capture) {
    auto shots = capture();
    // Once the program is there, a failed capture is the answer; it does not fall back to the
    // legacy road.
    if (!shots) return zum::Fail(fmt::format(texts::kCaptureFailed, shots.error().message));
    return runShotHelper(deadline, helper, *shots, maxEdge);
  }
  return legacy(deadline, maxEdge);
}

zum::Result<std::string> Service::opScreenshot(std::string_view payload) {
  int64_t maxEdge = 0, timeoutMs = 0;
  if (!payload.empty()) {
    auto obj = decodeObject("screenshot", payload);
    if (!obj) return std::unexpected(obj.error());
    if (auto st = readInt("screenshot", *obj, "max_edge", maxEdge); !st) return std::unexpected(st.error());
    if (auto st = readInt("screenshot", *obj, "timeout_ms", timeoutMs); !st) return std::unexpected(st.error());
  }
  maxEdge = clampMaxEdge(maxEdge);
  // The clock starts before the capture, so freezing the desktop uses up part of the same time.
  const Deadline deadline{Clock::now() + std::chrono::milliseconds(clampScreenshotTimeoutMs(timeoutMs))};
  auto got = captureWithHelperOrLegacy(deadline, maxEdge, s_->deps.capture, [](Deadline d, int64_t edge) {
    return legacyScreenClipShot(d, edge, defaultLegacyTools());
  });
  if (!got) return std::unexpected(got.error());
  // A cancel is a successful result with "ok" false, not an error.
  if (!*got) return dumpJSON(ojson{{"ok", false}, {"cancelled", true}});
  return screenshotReply(**got);
}

// A taken name is drawn again, up to nine names in all; Lstat also counts a dangling link as
// taken. Mode 0700 keeps other users out where the system has such modes.
zum::Result<TempFolder> TempFolder::Make(std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    auto suffix = sys::RandomHex(8);
    if (!suffix) return std::unexpected(suffix.error());
    std::string dir = sys::path::Join(sys::TempDir(), std::string(prefix) + *suffix);
    if (auto li = sys::Lstat(dir); li) {
      if (attempt < 8) continue;
      return zum::Fail(sys::kErrExist.message, sys::kErrExist.kind);
    }
    if (auto st = sys::MakeDirs(dir, 0700); !st) return std::unexpected(st.error());
    return TempFolder(std::move(dir));
  }
}

std::string TempFolder::File(std::string_view name) const { return sys::path::Join(dir_, name); }

// The folder holds only the files of its request: they go, then the folder.
TempFolder::~TempFolder() {
  // Empty after a move, so that only the object that now holds the folder deletes it.
  if (dir_.empty()) return;
  if (auto entries = sys::ReadDir(dir_)) {
    for (const auto& e : *entries) (void)sys::Remove(File(e.name));
  }
  (void)sys::Remove(dir_);
}

}  // namespace relay

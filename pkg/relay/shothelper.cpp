// The hand-off to the screenshot program: the frozen desktop goes in as files, the user's
// selection comes back as "shot.png", the exit code says how it ended.
#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/relay/shot.h"
#include "pkg/relay/texts.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/process.h"

namespace relay {

namespace {

constexpr int64_t kExitDone = 0, kExitCancelled = 10, kExitPermission = 20, kExitFinishedThere = 40;

// Lower-cased substrings of the program's standard error that mean the system refused the
// capture; the first hit decides.
constexpr std::array<std::string_view, 16> kPermissionPhrases = {
    "not permitted",         "operation not permitted", "not authorized",       "has not granted",
    "without permission",    "permission denied",       "permission is required", "not have permission",
    "screen recording",      "屏幕录制",                "没有权限",             "未获得授权",
    "未授予",                "could not create image from display", "cannot capture the screen",
    "image from display",
};

}  // namespace

std::optional<ShotRect> canvasUnion(const std::vector<shotcap::FrozenShot>& shots) {
  if (shots.empty()) return std::nullopt;
  double left = shots[0].X, top = shots[0].Y, right = shots[0].X + shots[0].W, bottom = shots[0].Y + shots[0].H;
  for (const auto& s : shots) {
    left = std::min(left, s.X);
    top = std::min(top, s.Y);
    right = std::max(right, s.X + s.W);
    bottom = std::max(bottom, s.Y + s.H);
  }
  return ShotRect{left, top, right - left, bottom - top};
}

std::string formatNum(double v) {
  std::array<char, 400> buf;  // the widest double in plain notation is 309 digits and a sign
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf.data(), end);
}

std::string formatRect(const ShotRect& r) {
  return formatNum(r.x) + "," + formatNum(r.y) + "," + formatNum(r.w) + "," + formatNum(r.h);
}

bool detectPermissionDenied(std::string_view stderrText) {
  if (text::Trim(stderrText).empty()) return false;
  const std::string lower = text::ToLowerASCII(stderrText);
  return std::any_of(kPermissionPhrases.begin(), kPermissionPhrases.end(),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

std::string shotFailureDetail(std::string_view stderrText, const std::optional<zum::Error>& runError) {
  if (auto line = firstLine(stderrText); !line.empty()) return line;
  if (runError) return firstLine(runError->message);
  return texts::kHelperSilent;
}

CaptureOutcome runShotHelper(Deadline deadline, const std::string& program, const std::vector<shotcap::FrozenShot>& shots,
                             int64_t maxEdge) {
  auto canvas = canvasUnion(shots);
  if (!canvas) return zum::Fail(texts::kNoShots);
  auto tmp = TempFolder::Make("zum-shot-");
  if (!tmp) return zum::Fail(fmt::format(texts::kNoTempDir, tmp.error().message));

  const std::string out = tmp->File("shot.png");
  sys::ProcessSpec spec;
  spec.argv = {program, "--out", out, "--canvas", formatRect(*canvas)};
  for (size_t i = 0; i < shots.size(); ++i) {
    const auto& s = shots[i];
    if (s.PNG.empty()) return zum::Fail(fmt::format(texts::kEmptyShot, i + 1));
    const std::string file = tmp->File(fmt::format("frozen-{}.png", i));
    if (auto st = sys::WriteFileAtomic(file, s.PNG, 0600); !st)
      return zum::Fail(fmt::format(texts::kWriteFrozen, st.error().message));
    spec.argv.insert(spec.argv.end(), {"--shot", formatRect({s.X, s.Y, s.W, s.H}) + "=" + file});
  }
  spec.argv.insert(spec.argv.end(), {"--mode", "region"});

  auto run = sys::Run(spec, deadline.at);
  int64_t code = -1;
  std::string errText;
  std::optional<zum::Error> runError;
  if (run) {
    code = run->exitCode;
    errText = std::move(run->err);
    if (run->waitError) runError = run->waitError;
    else if (code != 0) runError = zum::Error{exitStatusText(code), {}};
  }

  if (code == kExitPermission || detectPermissionDenied(errText)) {
    std::string line = firstLine(errText);
    return zum::Fail(fmt::format(texts::kPermissionDenied, line.empty() ? texts::kPermissionHint : line));
  }
  if (deadline.Passed()) return zum::Fail(fmt::format(texts::kShotTimeout, firstLine(texts::kDeadlineExceeded)));
  if (!run) return zum::Fail(fmt::format(texts::kHelperNoStart, program, firstLine(run.error().message)));
  switch (code) {
    case kExitDone: {
      if (auto st = sys::Stat(out); !st || st->size == 0)
        return zum::Fail(fmt::format(texts::kHelperNoImage, shotFailureDetail(errText, runError)));
      auto got = finalizeCapture(out, maxEdge);  // before the folder goes
      if (!got) return std::unexpected(got.error());
      return std::optional<screenshotCapture>(std::move(*got));
    }
    case kExitCancelled:
    case kExitFinishedThere:
      return std::optional<screenshotCapture>();
    default:
      return zum::Fail(fmt::format(texts::kHelperFailed, code, shotFailureDetail(errText, runError)));
  }
}

}  // namespace relay

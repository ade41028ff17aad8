#pragma once
// Screenshots and the share ops, shared inside the module and with its tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/relay/relay.h"
#include "pkg/shotcap/shotcap.h"

namespace relay {

using Clock = std::chrono::steady_clock;

// The end of a request's whole capture; the error of a passed one reads
// texts::kDeadlineExceeded.
struct Deadline {
  Clock::time_point at;
  bool Passed() const { return Clock::now() >= at; }
};

// A finished capture: the PNG's bytes and its size from the header.
struct screenshotCapture {
  std::string PNG;
  int64_t Width = 0, Height = 0;
};
// No capture and no error: the user cancelled.
using CaptureOutcome = zum::Result<std::optional<screenshotCapture>>;

// --- request (the screenshot op) ---
int64_t clampMaxEdge(int64_t v);
int64_t defaultScreenshotTimeoutMsFor(std::string_view helper);
int64_t defaultScreenshotTimeoutMs();
int64_t clampScreenshotTimeoutMs(int64_t v);
// ZUM_SHOT_HELPER trimmed, else the program beside our executable's real path; "" when none.
std::string shotHelperPath();
std::vector<std::string> shotHelperCandidatesFor(std::string_view exe);

zum::Result<std::pair<int64_t, int64_t>> pngSize(std::string_view png);
bool needsResize(int64_t w, int64_t h, int64_t maxEdge);
// The size a resize to maxEdge gives: each side times maxEdge / longer side, ties to even,
// at least 1.
std::pair<int64_t, int64_t> resizedSize(int64_t w, int64_t h, int64_t maxEdge);
zum::Status resizePNG(const std::string& path, int64_t maxEdge);
zum::Result<screenshotCapture> finalizeCapture(const std::string& path, int64_t maxEdge);
std::string base64Chunked(std::string_view data);

std::string firstLine(std::string_view s);
std::string powershellPath();
// Doubles every character PowerShell takes for a single quote (' and U+2018..U+201B).
std::string psSingleQuote(std::string_view s);
// The text of a run that ended with a non-zero code.
std::string exitStatusText(int64_t code);

// The legacy road as a function, so that tests can put another in.
using LegacyCapture = std::function<CaptureOutcome(Deadline, int64_t maxEdge)>;
// The screenshot program with the desktop that capture froze, when both are there; else legacy.
CaptureOutcome captureWithHelperOrLegacy(Deadline deadline, int64_t maxEdge, const ScreenCaptureFunc& capture,
                                         const LegacyCapture& legacy);

// --- hand-off to the screenshot program ---
struct ShotRect {
  double x = 0, y = 0, w = 0, h = 0;
};
std::optional<ShotRect> canvasUnion(const std::vector<shotcap::FrozenShot>& shots);
std::string formatNum(double v);
std::string formatRect(const ShotRect& r);
bool detectPermissionDenied(std::string_view stderrText);
std::string shotFailureDetail(std::string_view stderrText, const std::optional<zum::Error>& runError);
CaptureOutcome runShotHelper(Deadline deadline, const std::string& program, const std::vector<shotcap::FrozenShot>& shots,
                             int64_t maxEdge);

// --- legacy road: the snipping tool and a clipboard watcher ---
// The programs it starts: PowerShell, and the opener of "ms-screenclip:" (argv without the address).
struct LegacyTools {
  std::string powershell;
  std::vector<std::string> opener;
};
LegacyTools defaultLegacyTools();
std::string clipboardPollScript(int64_t budgetMs, std::string_view markerPath, std::string_view pngPath);
// Milliseconds left are counted up to the next whole one.
int64_t remainingPollMs(std::optional<Deadline> deadline, int64_t wishMs, Clock::time_point now = Clock::now());
zum::Result<std::string> pollMarker(std::string_view content);
zum::Result<std::string> readMarker(const std::string& path);
CaptureOutcome legacyScreenClipShot(Deadline deadline, int64_t maxEdge, const LegacyTools& tools);

// --- share ops ---
std::string pickDefault(std::string_view s);
std::string psDefault(std::string_view def);
std::string sharePickScript(std::string_view def, std::string_view pathFile);
// readable == false: missing or unreadable.
std::pair<std::string, bool> readPickFile(const std::string& path);
zum::Result<std::string> sharePicked(std::string_view chosen);
zum::Result<std::string> sharePickWindows(Deadline deadline, std::string_view def, const std::string& powershell);
zum::Result<std::string> doSharePick(std::string_view def);

// Temporary folders of one request: made in the system's temporary folder and removed
// (with the files they hold) by the destructor.
class TempFolder {
 public:
  static zum::Result<TempFolder> Make(std::string_view prefix);
  TempFolder(TempFolder&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();
  const std::string& Dir() const { return dir_; }
  std::string File(std::string_view name) const;

 private:
  explicit TempFolder(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace relay

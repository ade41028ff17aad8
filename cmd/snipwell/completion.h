#pragma once
// Window content completion without the window system: the sampling statistics of a capture,
// and the walk over the top-level windows sharing the picked frame, driven through a capture
// back end (the desktop in the program, fakes in the tests).
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/snipwell/pickrules.h"
#include "pkg/base/error.h"
#include "pkg/shotwin/compose.h"
#include "pkg/shotwin/host.h"

namespace snipwell {

// A capture bitmap is 1 to this many pixels on each side.
inline constexpr int kMaxCaptureSide = 16384;

struct imageStat {
  bool blank = true;
  double ink = 0;  // share of samples that differ from the centre colour
};

// About 96 columns and as many rows sampled; blank when at least 99.5 % of the samples are dark.
imageStat imageStats(const shotwin::Image* img);

// What the last capture and the last walk did.
struct completeStats {
  std::string method;  // "printwindow", "raise" or empty
  bool pwBlank = false;
  double pwInk = 0;
  double inkRatio = 0;
  bool finalBlank = false;
  bool fallback = false;
  int candidates = 0;
  int probed = 0;
  uintptr_t finalHwnd = 0;
};

inline constexpr const char* kMethodPrintWindow = "printwindow";
inline constexpr const char* kMethodRaise = "raise";

// The desktop as the walk sees it.
class captureBackend {
 public:
  virtual ~captureBackend() = default;
  // Top-level windows other than skip whose frame matches rect, in z-order.
  virtual std::vector<shotwin::Candidate> sameRectTopWindows(uintptr_t skip, const shotwin::Rect& rect) = 0;
  // The window rectangle (GetWindowRect); nothing when the window is gone.
  virtual std::optional<winRect> windowRect(uintptr_t window) = 0;
  // The window's own rendering, opaque RGBA w × h.
  virtual zum::Result<shotwin::Image> printWindowImage(uintptr_t window, int w, int h) = 0;
  // The window's pixels from the screen while it is raised for a moment.
  virtual zum::Result<shotwin::Image> raiseAndCapture(uintptr_t window, int w, int h) = 0;
};

// The walk: captures the candidates in z-order while the budget lasts; the first success wins.
class completionWalk {
 public:
  completionWalk(captureBackend& desk, uintptr_t ourHwnd, bool forceFallback = false)
      : desk_(desk), ourHwnd_(ourHwnd), forceFallback_(forceFallback) {}

  void setOurHwnd(uintptr_t h) { ourHwnd_ = h; }
  // The region source's answer for an owner window and its remembered frame (empty: ask
  // frameOf). Never throws; a failed allocation is no completion.
  shotwin::ImagePtr complete(uintptr_t owner, shotwin::Rect ownerRect, const shotwin::Rect& selection, double scale,
                             winRect (*frameOf)(uintptr_t));

  std::optional<shotwin::Image> walkCompletion(const shotwin::Rect& windowRect, const shotwin::Rect& selection,
                                               double scale);
  std::optional<shotwin::Image> probeCandidate(uintptr_t window, const shotwin::Rect& selection, double scale,
                                               shotwin::Probe& outcome);
  // The composed capture and its method; nothing on failure.
  std::optional<shotwin::Image> captureWindow(uintptr_t window, const shotwin::Rect& selection, double scale);

  const completeStats& stats() const { return stats_; }

 private:
  captureBackend& desk_;
  uintptr_t ourHwnd_;
  bool forceFallback_;
  completeStats stats_;
};

}  // namespace snipwell

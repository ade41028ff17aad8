#pragma once
// The session's region source: the picked window's own content from the live desktop, by
// PrintWindow first and, when that is blank, by raising the window for a moment and copying
// its pixels from the screen.
#include <windows.h>

#include <functional>

#include "cmd/snipwell/completion.h"
#include "cmd/snipwell/win32/picker.h"

namespace snipwell {

// A 32-bit top-down section bitmap selected into a memory context.
struct dibSpec {
  int w = 0, h = 0;
  HDC memDC = nullptr;
  HBITMAP bmp = nullptr;
  HGDIOBJ old = nullptr;
  uint8_t* bits = nullptr;

  // The opaque RGBA copy of the pixels; nothing when memory fails.
  std::optional<shotwin::Image> image() const;
  void free();
};

zum::Result<dibSpec> newDib(int w, int h);

// The capture back end over the desktop; ourHwnd is hidden while a window is raised.
class desktopCapture final : public captureBackend {
 public:
  HWND ourHwnd = nullptr;
  std::function<void()> onRestore;  // after the own window is shown again

  std::vector<shotwin::Candidate> sameRectTopWindows(uintptr_t skip, const shotwin::Rect& rect) override;
  std::optional<winRect> windowRect(uintptr_t window) override;
  zum::Result<shotwin::Image> printWindowImage(uintptr_t window, int w, int h) override;
  zum::Result<shotwin::Image> raiseAndCapture(uintptr_t window, int w, int h) override;
};

shotwin::Candidate candidateOf(const topWindow& w);

class completer final : public shotwin::RegionSource {
 public:
  completer(picker* pick, HWND ourHwnd, bool forceFallback = false);

  void setOurHwnd(HWND h);
  void setOnRestore(std::function<void()> f) { desk_.onRestore = std::move(f); }

  shotwin::ImagePtr CompleteRegion(const shotwin::Rect& selection, double scale) override;
  const completeStats& stats() const { return walk_.stats(); }

 private:
  picker* pick_;
  desktopCapture desk_;
  completionWalk walk_;
};

}  // namespace snipwell

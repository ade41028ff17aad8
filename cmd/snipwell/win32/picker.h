#pragma once
// What lies under a screen point on the live desktop: the top-level window (window mode) or the
// control (control mode, Alt held). Also the window queries the diagnostics share.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/snipwell/pickrules.h"
#include "pkg/shotwin/host.h"

namespace snipwell {

// Control mode's user-interface element under a screen point, asked before child windows.
using ElementPick = std::function<shotwin::PickResult(int64_t x, int64_t y)>;

// The element hook the program installs: the first user-interface element under the point,
// titled by its name, else its type name.
shotwin::PickResult uiaPickFn(int64_t x, int64_t y);

class picker final : public shotwin::Picker {
 public:
  // ourHwnd: the program's own window, never picked (null: none).
  explicit picker(HWND ourHwnd = nullptr, ElementPick elementPick = uiaPickFn);

  void setOurHwnd(HWND h) { ourHwnd_ = h; }
  void setControl(bool on) { control_ = on; }
  bool control() const { return control_; }
  // The next Pick asks the desktop again.
  void clearCache() { cache_.clear(); }

  // The answer for (x, y) in the current mode; a repeated point and mode answer from the cache.
  shotwin::PickResult Pick(double x, double y) override;
  shotwin::PickResult pickUncached(double x, double y);

  // The top-level window of the last uncached answer and its frame (null and empty: none).
  HWND selectedHwnd() const { return lastHwnd_; }
  shotwin::Rect selectedRect() const { return lastHwndRect_; }

  // How often the window list was walked.
  int walks() const { return walks_; }

  // Names the owner directly, as the capture probe does for its target window.
  void setOwner(HWND h, const winRect& frame);

 private:

  HWND ourHwnd_ = nullptr;
  bool control_ = false;
  HWND lastHwnd_ = nullptr;
  shotwin::Rect lastHwndRect_;
  pickCache cache_;
  ElementPick elementPick_;
  int walks_ = 0;
};

struct topWindow {
  HWND hwnd = nullptr;
  winRect frame;
};

// The first usable window in z-order whose frame holds the point, skipping skip; a second pass
// also takes no-activate windows.
std::optional<topWindow> topWindowAt(int32_t x, int32_t y, HWND skip);
std::optional<topWindow> scanTopWindow(int32_t x, int32_t y, HWND skip, bool allowNoActivate);
// The usable top-level windows but skip in z-order, front first, each with its frame, until
// visit answers true.
void walkTopWindows(HWND skip, bool allowNoActivate, const std::function<bool(const topWindow&)>& visit);

bool usableWindow(HWND w, bool allowNoActivate);
// The compositor's extended frame, else GetWindowRect (all zero when the window is gone).
winRect winFrameRect(HWND w);
bool winCloaked(HWND w);
// At most 511 UTF-16 units of title, 255 of class name, as UTF-8.
std::string winTitle(HWND w);
std::string winClassName(HWND w);

// A UTF-16 copy with its terminating NUL; nothing when the text holds a NUL (or memory fails).
std::optional<std::wstring> utf16Ptr(std::string_view text);

}  // namespace snipwell

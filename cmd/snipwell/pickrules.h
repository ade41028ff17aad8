#pragma once
// The picker's rules over window facts, kept apart from the window system so that both builds
// test them: which windows count, which frame a window has, and the one-entry answer cache.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/shotwin/host.h"
#include "pkg/shotwinuia/shotwinuia.h"

namespace snipwell {

// A window rectangle as the system gives it: edges, right and bottom outside.
struct winRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;

  bool empty() const { return !(left < right && top < bottom); }
  bool contains(int32_t x, int32_t y) const { return left <= x && x < right && top <= y && y < bottom; }
  // X, Y, W, H, computed in 64 bits so that no edge pair overflows.
  shotwin::Rect toRect() const;
  bool operator==(const winRect&) const = default;
};

inline constexpr uint32_t kExTransparent = 0x20;  // click-through
inline constexpr uint32_t kExToolWindow = 0x80;
inline constexpr uint32_t kExNoActivate = 0x08000000;

struct windowFacts {
  bool visible = false;
  uint32_t exStyle = 0;
  bool cloaked = false;
};

// Visible, neither click-through nor a tool window, not cloaked; a no-activate window only
// when allowNoActivate.
bool usableFacts(const windowFacts& w, bool allowNoActivate);

// The compositor's frame when it answered and is not empty, else the window rectangle.
winRect chooseFrame(std::optional<winRect> dwmFrame, winRect windowRect);

// The title, or the class name when the title is empty.
std::string titleOrClass(std::string title, std::string className);

// Control mode's answer from the elements under a point, deepest first: the first element
// alone, titled by its name, else its type name; nothing on an error, an empty list or a first
// element without area.
shotwin::PickResult firstElementPick(const zum::Result<std::vector<shotwinuia::Element>>& elements);

// The last answer, for the same point and mode only.
class pickCache {
 public:
  // The cached answer when it was asked at exactly (x, y) in the same mode.
  const shotwin::PickResult* find(double x, double y, bool control) const;
  void store(double x, double y, bool control, shotwin::PickResult answer);
  void clear() { valid_ = false; }

 private:
  double lastX_ = 0, lastY_ = 0;
  shotwin::PickResult last_;
  bool lastControl_ = false;
  bool valid_ = false;
};

}  // namespace snipwell

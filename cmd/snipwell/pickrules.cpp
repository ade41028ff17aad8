/*
 * Decides from plain values which windows can be picked, and with which frame and title; the free
 * functions keep no state, while pickCache holds one answer between calls.
 */
#include "cmd/snipwell/pickrules.h"

#include <utility>

namespace snipwell {

shotwin::Rect winRect::toRect() const {
  // One widened operand makes the whole subtraction 64-bit; edges -10 and 10 give a width of 20.
  return {double(left), double(top), double(int64_t(right) - left), double(int64_t(bottom) - top)};
}

bool usableFacts(const windowFacts& w, bool allowNoActivate) {
  if (!w.visible) return false;
  if (w.exStyle & (kExTransparent | kExToolWindow)) return false;
  if (!allowNoActivate && (w.exStyle & kExNoActivate)) return false;
  return !w.cloaked;
}

winRect chooseFrame(std::optional<winRect> dwmFrame, winRect windowRect) {
  if (dwmFrame && !dwmFrame->empty()) return *dwmFrame;
  return windowRect;
}

std::string titleOrClass(std::string title, std::string className) {
  return title.empty() ? std::move(className) : std::move(title);
}

shotwin::PickResult firstElementPick(const zum::Result<std::vector<shotwinuia::Element>>& elements) {
  if (!elements || elements->empty()) return {};
  const shotwinuia::Element& e = elements->front();
  // Written as a negation so that a NaN size, for which > is false, is refused too.
  if (!(e.W > 0 && e.H > 0)) return {};
  return {{e.X, e.Y, e.W, e.H}, titleOrClass(e.Name, e.ControlType), true};
}

const shotwin::PickResult* pickCache::find(double x, double y, bool control) const {
  // The pointer refers to last_, so the next store changes what it shows.
  if (valid_ && lastControl_ == control && x == lastX_ && y == lastY_) return &last_;
  return nullptr;
}

void pickCache::store(double x, double y, bool control, shotwin::PickResult answer) {
  lastX_ = x;
  lastY_ = y;
  lastControl_ = control;
  last_ = std::move(answer);
  valid_ = true;
}

}  // namespace snipwell

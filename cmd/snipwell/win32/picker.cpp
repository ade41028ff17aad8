#include "cmd/snipwell/win32/picker.h"

namespace snipwell {

picker::picker(HWND ourHwnd, ElementPick elementPick) : ourHwnd_(ourHwnd), elementPick_(std::move(elementPick)) {}

shotwin::PickResult picker::Pick(double x, double y) {
  if (const auto* hit = cache_.find(x, y, control_)) return *hit;
  auto answer = pickUncached(x, y);
  cache_.store(x, y, control_, answer);
  return answer;
}

shotwin::PickResult picker::pickUncached(double, double) { return {}; }

void picker::setOwner(HWND h, const winRect& frame) {
  lastHwnd_ = h;
  lastHwndRect_ = h ? frame.toRect() : shotwin::Rect{};
}

std::optional<topWindow> topWindowAt(int32_t, int32_t, HWND) { return std::nullopt; }
std::optional<topWindow> scanTopWindow(int32_t, int32_t, HWND, bool) { return std::nullopt; }
bool usableWindow(HWND, bool) { return false; }
winRect winFrameRect(HWND) { return {}; }
bool winCloaked(HWND) { return false; }
std::string winTitle(HWND) { return {}; }
std::string winClassName(HWND) { return {}; }
std::optional<std::wstring> utf16Ptr(std::string_view) { return std::nullopt; }

}  // namespace snipwell

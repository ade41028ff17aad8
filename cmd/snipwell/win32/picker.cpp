/*
 * Answers what lies under a screen point. Pick tries its cache, keyed by point and mode, and
 * otherwise goes to pickUncached, which takes the frontmost usable top-level window whose frame
 * holds the point. Control mode asks the element hook first, then the window's children, then
 * settles for the window itself. An uncached answer also records the owning top-level window
 * through setOwner; a cached one leaves the recorded owner alone.
 */
#include "cmd/snipwell/win32/picker.h"

#include <dwmapi.h>

#include <algorithm>
#include <new>
#include <utility>

#include "cmd/snipwell/saturate.h"
#include "cmd/snipwell/win32/winops.h"
#include "pkg/shotwinuia/shotwinuia.h"
#include "pkg/sys/win32/wide.h"

namespace snipwell {

namespace {

// The element hook hit-tests the live desktop, where our own window covers everything: while it
// asks, a layered own window lets the point through (WS_EX_TRANSPARENT), so the answer is what
// lies under it. The style is put back on every way out.
class clickThrough {
 public:
  explicit clickThrough(HWND w) : w_(w) {
    if (!w_) return;
    old_ = GetWindowLongW(w_, GWL_EXSTYLE);
    // set_ is true only if this object added the style, so a window that already had it keeps it.
    if ((old_ & WS_EX_LAYERED) && !(old_ & WS_EX_TRANSPARENT))
      set_ = SetWindowLongW(w_, GWL_EXSTYLE, old_ | WS_EX_TRANSPARENT) != 0;
  }
  ~clickThrough() {
    if (set_) SetWindowLongW(w_, GWL_EXSTYLE, old_);
  }
  clickThrough(const clickThrough&) = delete;
  clickThrough& operator=(const clickThrough&) = delete;

 private:
  HWND w_;
  LONG old_ = 0;
  bool set_ = false;
};

winRect fromRECT(const RECT& r) { return {int32_t(r.left), int32_t(r.top), int32_t(r.right), int32_t(r.bottom)}; }

// GetWindowRect, all zero when the window is gone.
winRect windowRect(HWND w) {
  RECT r{};
  if (!GetWindowRect(w, &r)) return {};
  return fromRECT(r);
}

// units is the size told to get and may not exceed the 512 of buf. The clamp leaves room for the
// NUL: 256 units give at most 255 of text.
std::string textOf(HWND w, decltype(&::GetWindowTextW) get, int units) {
  wchar_t buf[512] = {};
  const int n = get(w, buf, units);
  if (n <= 0) return {};
  try {
    return sys::win32::Narrow(std::wstring_view(buf, size_t(std::min(n, units - 1))));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace

shotwin::PickResult uiaPickFn(int64_t x, int64_t y) {
  // A plain narrowing would wrap: 4294967296 would become 0, which is a real point on the desktop.
  auto to32 = [](int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  try {
    return firstElementPick(shotwinuia::ElementFromPoint(to32(x), to32(y)));
  } catch (const std::bad_alloc&) {
    return {};  // the name could not be copied: nothing found
  }
}

picker::picker(HWND ourHwnd, ElementPick elementPick) : ourHwnd_(ourHwnd), elementPick_(std::move(elementPick)) {}

shotwin::PickResult picker::Pick(double x, double y) {
  // Copying a title may fail for memory: that is nothing found, never an exception into the
  // session.
  try {
    if (const auto* hit = cache_.find(x, y, control_)) return *hit;
  } catch (const std::bad_alloc&) {
    return {};
  }
  auto answer = pickUncached(x, y);
  try {
    cache_.store(x, y, control_, answer);
  } catch (const std::bad_alloc&) {
    cache_.clear();  // the answer could not be kept: ask again next time
  }
  return answer;
}

shotwin::PickResult picker::pickUncached(double x, double y) {
  try {
    // One per query, even when topWindowAt goes through the list twice.
    ++walks_;
    const auto top = topWindowAt(saturate32(x), saturate32(y), ourHwnd_);
    if (control_) {
      if (elementPick_) {
        // The lambda ends the life of through as soon as the hook has answered, so our window
        // takes mouse input again before anything else runs.
        const auto el = [&] {
          clickThrough through(ourHwnd_);
          return elementPick_(saturate64(x), saturate64(y));
        }();
        if (el.Found) {
          setOwner(top ? top->hwnd : nullptr, top ? top->frame : winRect{});
          return el;
        }
      }
      if (top) {
        setOwner(top->hwnd, top->frame);
        POINT pt{saturate32(x), saturate32(y)};
        HWND child = nullptr;
        if (ScreenToClient(top->hwnd, &pt))
          child = ChildWindowFromPointEx(top->hwnd, pt, CWP_SKIPINVISIBLE | CWP_SKIPDISABLED);
        // The call looks at immediate children only and answers the parent itself when none of
        // them holds the point.
        if (child && child != top->hwnd) {
          const winRect r = windowRect(child);
          if (!r.empty()) return {r.toRect(), titleOrClass(winTitle(child), winClassName(child)), true};
        }
        return {top->frame.toRect(), winTitle(top->hwnd), true};
      }
    } else if (top) {
      setOwner(top->hwnd, top->frame);
      return {top->frame.toRect(), titleOrClass(winTitle(top->hwnd), winClassName(top->hwnd)), true};
    }
  } catch (const std::bad_alloc&) {
  }
  // Reached when nothing was found or memory ran out; no owner of an earlier pick may remain.
  setOwner(nullptr, {});
  return {};
}

void picker::setOwner(HWND h, const winRect& frame) {
  lastHwnd_ = h;
  lastHwndRect_ = h ? frame.toRect() : shotwin::Rect{};
}

// The second pass runs only when the first finds nothing, so an ordinary window wins even over a
// no-activate window in front of it.
std::optional<topWindow> topWindowAt(int32_t x, int32_t y, HWND skip) {
  if (auto w = scanTopWindow(x, y, skip, false)) return w;
  return scanTopWindow(x, y, skip, true);
}

std::optional<topWindow> scanTopWindow(int32_t x, int32_t y, HWND skip, bool allowNoActivate) {
  std::optional<topWindow> found;
  walkTopWindows(skip, allowNoActivate, [&](const topWindow& w) {
    if (w.frame.empty() || !w.frame.contains(x, y)) return false;
    found = w;
    return true;
  });
  return found;
}

void walkTopWindows(HWND skip, bool allowNoActivate, const std::function<bool(const topWindow&)>& visit) {
  forEachTopWindow([&](HWND w) {
    if (w == skip || !usableWindow(w, allowNoActivate)) return true;
    // The two callbacks have opposite senses: visit answers true to stop, while forEachTopWindow
    // goes on for true. Skipped windows therefore answer true above.
    return !visit({w, winFrameRect(w)});
  });
}

bool usableWindow(HWND w, bool allowNoActivate) {
  windowFacts f;
  f.visible = IsWindowVisible(w);
  if (!f.visible) return false;
  f.exStyle = uint32_t(GetWindowLongW(w, GWL_EXSTYLE));
  // A first check on visibility and style alone spares the compositor query for windows that fail
  // anyway.
  if (!usableFacts(f, allowNoActivate)) return false;
  f.cloaked = winCloaked(w);
  return usableFacts(f, allowNoActivate);
}

winRect winFrameRect(HWND w) {
  std::optional<winRect> dwm;
  RECT r{};
  // The extended frame leaves out the invisible resize borders that GetWindowRect counts in, so a
  // highlight fits what the user sees.
  if (DwmGetWindowAttribute(w, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r) == S_OK) dwm = fromRECT(r);
  return chooseFrame(dwm, windowRect(w));
}

bool winCloaked(HWND w) {
  DWORD v = 0;
  // The value tells why a window is cloaked, so any nonzero one counts; a failed query counts as
  // not cloaked.
  return DwmGetWindowAttribute(w, DWMWA_CLOAKED, &v, sizeof v) == S_OK && v != 0;
}

std::string winTitle(HWND w) { return textOf(w, GetWindowTextW, 512); }

std::string winClassName(HWND w) { return textOf(w, GetClassNameW, 256); }

std::optional<std::wstring> utf16Ptr(std::string_view text) {
  // A NUL inside would silently cut the text short for a procedure that takes a C string.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    return sys::win32::Widen(text);  // std::wstring keeps the terminating NUL
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace snipwell

/*
 * Captures a window's pixels from the live desktop, either by asking the window to print itself or
 * by raising it and copying from its window context. CompleteRegion hands the picked window and
 * its rectangle to completionWalk, which holds desktopCapture as its back end. Both capture routes
 * draw into a bitmap from newDib and copy it out as an opaque image. Clean-up hangs on atExit
 * guards, so the order in which they are declared decides the order of undoing.
 */
#include "cmd/snipwell/win32/completer.h"

#include <dwmapi.h>
#include <fmt/format.h>

#include <new>
#include <utility>

#include "cmd/snipwell/pixels.h"
#include "cmd/snipwell/texts.h"
#include "cmd/snipwell/win32/winops.h"
#include "pkg/sys/win32/dib.h"
#include "pkg/sys/win32/wide.h"

namespace snipwell {

namespace {

// Runs its action when the scope ends, so that clean-ups run in reverse order on every way out.
template <class F>
class atExit {
 public:
  explicit atExit(F f) : f_(std::move(f)) {}
  ~atExit() { f_(); }
  atExit(const atExit&) = delete;
  atExit& operator=(const atExit&) = delete;

 private:
  F f_;
};

HWND hwndOf(uintptr_t h) { return reinterpret_cast<HWND>(h); }

winRect fromRECT(const RECT& r) { return {int32_t(r.left), int32_t(r.top), int32_t(r.right), int32_t(r.bottom)}; }

// Without a frame the flush has nothing to wait for; 60 ms lets the raised window paint.
constexpr DWORD kRaiseSettleMs = 60;
constexpr UINT kPwRenderFullContent = 2;
// Changes the stacking order alone, so raising the target neither moves it nor gives it the focus.
constexpr UINT kZOrderOnly = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE;

}  // namespace

std::optional<shotwin::Image> dibSpec::image() const {
  // Rows of 32-bit pixels need no padding, so the stride is exactly w * 4: 100 pixels take 400
  // bytes.
  return opaqueFromBGRX(bits, w, h, size_t(w) * 4);
}

// The old object is selected back first, because a bitmap should not be deleted while a context
// holds it. The handles are nulled afterwards, so a second call on the same dibSpec does nothing;
// a copy would still hold them.
void dibSpec::free() {
  if (memDC && old) SelectObject(memDC, old);
  if (bmp) DeleteObject(bmp);
  if (memDC) DeleteDC(memDC);
  bmp = nullptr, memDC = nullptr, old = nullptr, bits = nullptr;
}

// On success the caller owns the handles and must call free(), since dibSpec has no destructor.
// The screen context is needed only during creation and is released on return.
zum::Result<dibSpec> newDib(int w, int h) {
  if (w < 1 || w > kMaxCaptureSide || h < 1 || h > kMaxCaptureSide)
    return zum::Fail(fmt::format(texts::kDibSize, w, h));
  HDC screen = GetDC(HWND(nullptr));
  if (!screen) return zum::Fail(texts::kGetScreenDC);
  atExit releaseScreen([&] { ReleaseDC(HWND(nullptr), screen); });
  dibSpec d;
  d.w = w, d.h = h;
  d.memDC = CreateCompatibleDC(screen);
  if (!d.memDC) return zum::Fail(texts::kCreateCompatibleDC);
  const BITMAPINFO bi = sys::win32::TopDownDibInfo(w, h);
  void* bits = nullptr;
  d.bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  // Nothing is selected yet and d cleans up nothing by itself, so this path deletes by hand what
  // was made.
  if (!d.bmp || !bits) {
    if (d.bmp) DeleteObject(d.bmp);
    DeleteDC(d.memDC);
    return zum::Fail(texts::kCreateDIBSection);
  }
  d.bits = static_cast<uint8_t*>(bits);
  d.old = SelectObject(d.memDC, d.bmp);
  return d;
}

shotwin::Candidate candidateOf(const topWindow& w) {
  const shotwin::Rect r = w.frame.toRect();
  return {reinterpret_cast<uintptr_t>(w.hwnd), r.X, r.Y, r.W, r.H, shotwin::Probe::NotTried};
}

std::vector<shotwin::Candidate> desktopCapture::sameRectTopWindows(uintptr_t skip, const shotwin::Rect& rect) {
  std::vector<shotwin::Candidate> out;
  // The second pass, with allowNoActivate set, runs only when the first finds no window of the
  // same rectangle.
  for (bool allowNoActivate : {false, true}) {
    walkTopWindows(hwndOf(skip), allowNoActivate, [&](const topWindow& w) {
      if (shotwin::SameRect(w.frame.toRect(), rect)) out.push_back(candidateOf(w));
      return false;
    });
    if (!out.empty()) break;
  }
  return out;
}

std::optional<winRect> desktopCapture::windowRect(uintptr_t window) {
  RECT r{};
  if (!GetWindowRect(hwndOf(window), &r)) return std::nullopt;
  return fromRECT(r);
}

zum::Result<shotwin::Image> desktopCapture::printWindowImage(uintptr_t window, int w, int h) {
  auto d = newDib(w, h);
  if (!d) return std::unexpected(d.error());
  atExit freeDib([&] { d->free(); });
  if (!PrintWindow(hwndOf(window), d->memDC, kPwRenderFullContent))
    return zum::Fail(fmt::format(texts::kPrintWindowZero, sys::win32::ErrorSentence(GetLastError())));
  // GDI may batch drawing calls; the flush completes them before the bits are read directly from
  // memory.
  GdiFlush();
  auto img = d->image();
  if (!img) return zum::Fail(texts::kOutOfMemory);
  return std::move(*img);
}

zum::Result<shotwin::Image> desktopCapture::raiseAndCapture(uintptr_t window, int w, int h) {
  HWND target = hwndOf(window);
  // Remembered so that a window that was already hidden is not shown afterwards.
  const bool hideOwn = ourHwnd && IsWindowVisible(ourHwnd);
  if (hideOwn) ShowWindow(ourHwnd, SW_HIDE);
  // Declared first and therefore run last: our window returns only after the bitmap and context
  // are released and the target is back in its place.
  atExit showOwn([&] {
    if (!hideOwn) return;
    ShowWindow(ourHwnd, SW_SHOW);
    assertTopmost(ourHwnd);
    forceForeground(ourHwnd);
    if (onRestore) onRestore();
  });

  // Taken before the raise, as the place to return to. If nothing was above the target this is
  // null, which equals HWND_TOP, so putBack leaves it at the top.
  HWND above = GetWindow(target, GW_HWNDPREV);
  SetWindowPos(target, HWND_TOP, 0, 0, 0, 0, kZOrderOnly);
  atExit putBack([&] { SetWindowPos(target, above, 0, 0, 0, 0, kZOrderOnly); });

  DwmFlush();
  Sleep(kRaiseSettleMs);

  HDC dc = GetWindowDC(target);
  if (!dc) return zum::Fail(texts::kGetWindowDC);
  atExit releaseDC([&] { ReleaseDC(target, dc); });

  auto d = newDib(w, h);
  if (!d) return std::unexpected(d.error());
  atExit freeDib([&] { d->free(); });

  // A window context has its origin at the window's outer top-left corner, so the copy starts at
  // 0, 0 whatever the screen position.
  if (!BitBlt(d->memDC, 0, 0, w, h, dc, 0, 0, SRCCOPY))
    return zum::Fail(fmt::format(texts::kBitBlt, sys::win32::ErrorSentence(GetLastError())));
  GdiFlush();
  auto img = d->image();
  if (!img) return zum::Fail(texts::kOutOfMemory);
  return std::move(*img);
}

// walk_ is built from desk_, which works because the class declares desk_ first. Our handle is
// kept in both, so later changes must go through setOurHwnd.
completer::completer(picker* pick, HWND ourHwnd, bool forceFallback)
    : pick_(pick), walk_(desk_, reinterpret_cast<uintptr_t>(ourHwnd), forceFallback) {
  desk_.ourHwnd = ourHwnd;
}

void completer::setOurHwnd(HWND h) {
  desk_.ourHwnd = h;
  walk_.setOurHwnd(reinterpret_cast<uintptr_t>(h));
}

shotwin::ImagePtr completer::CompleteRegion(const shotwin::Rect& selection, double scale) {
  if (!pick_) return nullptr;
  return walk_.complete(reinterpret_cast<uintptr_t>(pick_->selectedHwnd()), pick_->selectedRect(), selection, scale,
                        [](uintptr_t h) { return winFrameRect(hwndOf(h)); });
}

}  // namespace snipwell

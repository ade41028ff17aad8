#include "cmd/snipwell/win32/completer.h"

#include <dwmapi.h>
#include <fmt/format.h>

#include <cmath>
#include <new>
#include <utility>

#include "cmd/snipwell/pixels.h"
#include "cmd/snipwell/texts.h"
#include "cmd/snipwell/win32/procs.h"
#include "cmd/snipwell/win32/winops.h"
#include "pkg/sys/win32/dib.h"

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
constexpr int kFrameTolerance = 2;
constexpr UINT kPwRenderFullContent = 2;
constexpr UINT kZOrderOnly = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE;

}  // namespace

std::optional<shotwin::Image> dibSpec::image() const {
  return opaqueFromBGRX(bits, w, h, size_t(w) * 4);
}

void dibSpec::free() {
  if (memDC && old) SNIP_CALL("gdi32.dll", SelectObject, HGDIOBJ(nullptr), memDC, old);
  if (bmp) SNIP_CALL("gdi32.dll", DeleteObject, FALSE, bmp);
  if (memDC) SNIP_CALL("gdi32.dll", DeleteDC, FALSE, memDC);
  bmp = nullptr, memDC = nullptr, old = nullptr, bits = nullptr;
}

zum::Result<dibSpec> newDib(int w, int h) {
  if (w < 1 || w > kMaxCaptureSide || h < 1 || h > kMaxCaptureSide)
    return zum::Fail(fmt::format(texts::kDibSize, w, h));
  HDC screen = SNIP_CALL("user32.dll", GetDC, HDC(nullptr), HWND(nullptr));
  if (!screen) return zum::Fail(texts::kGetScreenDC);
  atExit releaseScreen([&] { SNIP_CALL("user32.dll", ReleaseDC, 0, HWND(nullptr), screen); });
  dibSpec d;
  d.w = w, d.h = h;
  d.memDC = SNIP_CALL("gdi32.dll", CreateCompatibleDC, HDC(nullptr), screen);
  if (!d.memDC) return zum::Fail(texts::kCreateCompatibleDC);
  const BITMAPINFO bi = sys::win32::TopDownDibInfo(w, h);
  void* bits = nullptr;
  d.bmp = SNIP_CALL("gdi32.dll", CreateDIBSection, HBITMAP(nullptr), screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!d.bmp || !bits) {
    if (d.bmp) SNIP_CALL("gdi32.dll", DeleteObject, FALSE, d.bmp);
    SNIP_CALL("gdi32.dll", DeleteDC, FALSE, d.memDC);
    return zum::Fail(texts::kCreateDIBSection);
  }
  d.bits = static_cast<uint8_t*>(bits);
  d.old = SNIP_CALL("gdi32.dll", SelectObject, HGDIOBJ(nullptr), d.memDC, d.bmp);
  return d;
}

shotwin::Candidate candidateOf(HWND w) {
  const shotwin::Rect r = winFrameRect(w).toRect();
  return {reinterpret_cast<uintptr_t>(w), r.X, r.Y, r.W, r.H, shotwin::Probe::NotTried};
}

std::vector<shotwin::Candidate> desktopCapture::sameRectTopWindows(uintptr_t skip, const shotwin::Rect& rect) {
  std::vector<shotwin::Candidate> out;
  // Windows that reorder during the walk could make it circle: no session holds more
  // top-level windows than there are user handles.
  constexpr int kMaxWindows = 1 << 16;
  for (bool allowNoActivate : {false, true}) {
    int n = 0;
    for (HWND w = SNIP_CALL("user32.dll", GetTopWindow, HWND(nullptr), HWND(nullptr)); w && n < kMaxWindows;
         w = SNIP_CALL("user32.dll", GetWindow, HWND(nullptr), w, GW_HWNDNEXT), ++n) {
      if (w == hwndOf(skip) || !usableWindow(w, allowNoActivate)) continue;
      shotwin::Candidate c = candidateOf(w);
      if (std::abs(c.X - rect.X) <= kFrameTolerance && std::abs(c.Y - rect.Y) <= kFrameTolerance &&
          std::abs(c.W - rect.W) <= kFrameTolerance && std::abs(c.H - rect.H) <= kFrameTolerance)
        out.push_back(c);
    }
    if (!out.empty()) break;
  }
  return out;
}

std::optional<winRect> desktopCapture::windowRect(uintptr_t window) {
  RECT r{};
  if (!SNIP_CALL("user32.dll", GetWindowRect, FALSE, hwndOf(window), &r)) return std::nullopt;
  return fromRECT(r);
}

zum::Result<shotwin::Image> desktopCapture::printWindowImage(uintptr_t window, int w, int h) {
  auto d = newDib(w, h);
  if (!d) return std::unexpected(d.error());
  atExit freeDib([&] { d->free(); });
  if (!SNIP_CALL("user32.dll", PrintWindow, FALSE, hwndOf(window), d->memDC, kPwRenderFullContent))
    return zum::Fail(fmt::format(texts::kPrintWindowZero, systemError(GetLastError())));
  SNIP_CALL("gdi32.dll", GdiFlush, FALSE);
  auto img = d->image();
  if (!img) return zum::Fail(texts::kOutOfMemory);
  return std::move(*img);
}

zum::Result<shotwin::Image> desktopCapture::raiseAndCapture(uintptr_t window, int w, int h) {
  HWND target = hwndOf(window);
  const bool hideOwn = ourHwnd && SNIP_CALL("user32.dll", IsWindowVisible, FALSE, ourHwnd);
  if (hideOwn) SNIP_CALL("user32.dll", ShowWindow, FALSE, ourHwnd, SW_HIDE);
  atExit showOwn([&] {
    if (!hideOwn) return;
    SNIP_CALL("user32.dll", ShowWindow, FALSE, ourHwnd, SW_SHOW);
    assertTopmost(ourHwnd);
    forceForeground(ourHwnd);
    if (onRestore) onRestore();
  });

  HWND above = SNIP_CALL("user32.dll", GetWindow, HWND(nullptr), target, GW_HWNDPREV);
  SNIP_CALL("user32.dll", SetWindowPos, FALSE, target, HWND_TOP, 0, 0, 0, 0, kZOrderOnly);
  atExit putBack([&] { SNIP_CALL("user32.dll", SetWindowPos, FALSE, target, above, 0, 0, 0, 0, kZOrderOnly); });

  SNIP_CALL("dwmapi.dll", DwmFlush, E_NOTIMPL);
  Sleep(kRaiseSettleMs);

  HDC dc = SNIP_CALL("user32.dll", GetWindowDC, HDC(nullptr), target);
  if (!dc) return zum::Fail(texts::kGetWindowDC);
  atExit releaseDC([&] { SNIP_CALL("user32.dll", ReleaseDC, 0, target, dc); });

  auto d = newDib(w, h);
  if (!d) return std::unexpected(d.error());
  atExit freeDib([&] { d->free(); });

  if (!SNIP_CALL("gdi32.dll", BitBlt, FALSE, d->memDC, 0, 0, w, h, dc, 0, 0, SRCCOPY))
    return zum::Fail(fmt::format(texts::kBitBlt, systemError(GetLastError())));
  SNIP_CALL("gdi32.dll", GdiFlush, FALSE);
  auto img = d->image();
  if (!img) return zum::Fail(texts::kOutOfMemory);
  return std::move(*img);
}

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

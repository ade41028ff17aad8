/*
 * Captures monitors and windows through GDI. Each CaptureFrame call copies pixels into one memory
 * bitmap owned by the capturer, draws the mouse cursor over them if the options ask for it, and
 * passes the callback a frame built on that bitmap's memory. The source kind in the options
 * decides whether an id is a monitor index or a window handle. Start has to come before
 * CaptureFrame, which does nothing without a callback. A selection is optional for screens but
 * required for windows.
 */
#include "glimcast/src/lib/capturer.h"

#include <windows.h>
// after windows.h
#include <dwmapi.h>

#include "pkg/sys/win32/wide.h"

namespace glimcast {

namespace {

// A 32-bit top-down DIB section selected into a memory DC, reused while the size stays.
class Dib {
 public:
  ~Dib() { release(); }

  bool Ensure(int width, int height) {
    if (dc_ && width == width_ && height == height_) return true;
    // Emptied before anything new is made, so a failure below leaves dc_ null and the next call
    // tries again instead of taking the early return.
    release();
    HDC screen = GetDC(nullptr);
    dc_ = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    if (!dc_) return false;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = width;
    // A negative height stores the top row first, so bits() begins at the top left pixel.
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    bmp_ = CreateDIBSection(dc_, &bi, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (!bmp_ || !bits_) {
      release();
      return false;
    }
    old_ = SelectObject(dc_, bmp_);
    width_ = width;
    height_ = height;
    return true;
  }

  HDC dc() const { return dc_; }
  const uint8_t* bits() const { return static_cast<const uint8_t*>(bits_); }

 private:
  void release() {
    // The order matters: GDI does not delete a bitmap properly while it is selected into a DC, so
    // the original object goes back first.
    if (dc_ && old_) SelectObject(dc_, old_);
    if (bmp_) DeleteObject(bmp_);
    if (dc_) DeleteDC(dc_);
    dc_ = nullptr, bmp_ = nullptr, old_ = nullptr, bits_ = nullptr, width_ = height_ = 0;
  }

  HDC dc_ = nullptr;
  HBITMAP bmp_ = nullptr;
  HGDIOBJ old_ = nullptr;
  void* bits_ = nullptr;
  int width_ = 0, height_ = 0;
};

struct Monitor {
  RECT rect;
  std::string name;
};

BOOL CALLBACK addMonitor(HMONITOR m, HDC, LPRECT, LPARAM param) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  // A monitor whose details cannot be read is skipped and takes no index; the TRUE below keeps the
  // enumeration going.
  if (GetMonitorInfoW(m, &info))
    reinterpret_cast<std::vector<Monitor>*>(param)->push_back({info.rcMonitor, sys::win32::Narrow(info.szDevice)});
  return TRUE;
}

std::vector<Monitor> monitors() {
  std::vector<Monitor> out;
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&out));
  return out;
}

bool cloaked(HWND w) {
  DWORD c = 0;
  // Wine answers E_NOTIMPL: not cloaked.
  return SUCCEEDED(DwmGetWindowAttribute(w, DWMWA_CLOAKED, &c, sizeof(c))) && c != 0;
}

std::string windowTitle(HWND w) {
  const int n = GetWindowTextLengthW(w);
  if (n <= 0) return {};
  // The extra character is room for the terminator GetWindowTextW writes. The resize then trims to
  // the count really copied, as the reported length can be larger than the text.
  std::wstring t(static_cast<size_t>(n) + 1, L'\0');
  t.resize(static_cast<size_t>(GetWindowTextW(w, t.data(), n + 1)));
  return sys::win32::Narrow(t);
}

BOOL CALLBACK addWindow(HWND w, LPARAM param) {
  if (!IsWindowVisible(w)) return TRUE;
  if (GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) return TRUE;
  // Cloaked windows, such as those on another virtual desktop, still pass IsWindowVisible though
  // the user cannot see them.
  if (cloaked(w)) return TRUE;
  std::string title = windowTitle(w);
  if (title.empty()) return TRUE;
  reinterpret_cast<std::vector<CaptureSource>*>(param)->push_back(
      CaptureSource{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(w)), std::move(title), -1});
  return TRUE;
}

// Screens are numbered in the order EnumDisplayMonitors reports them; windows by handle.
class GdiCapturer : public DesktopCapturer {
 public:
  explicit GdiCapturer(const CapturerOptions& o) : options_(o) {}

  std::vector<CaptureSource> GetSourceList() override {
    std::vector<CaptureSource> out;
    if (options_.kind == SourceType::Screen) {
      const std::vector<Monitor> ms = monitors();
      for (size_t i = 0; i < ms.size(); ++i)
        out.push_back(CaptureSource{i, ms[i].name, static_cast<int64_t>(i)});
    } else {
      EnumWindows(addWindow, reinterpret_cast<LPARAM>(&out));
    }
    return out;
  }

  bool SelectSource(uint64_t id) override {
    // A refused id leaves the earlier selection in place. With two monitors, ids 0 and 1 are
    // accepted and 2 is not.
    const bool ok = options_.kind == SourceType::Screen ? id < monitors().size() : IsWindow(toWindow(id)) != FALSE;
    if (ok) selected_ = id;
    return ok;
  }

  void Start(FrameCallback callback) override { callback_ = std::move(callback); }

  void CaptureFrame() override {
    if (!callback_) return;
    const CaptureResult r = options_.kind == SourceType::Screen ? captureScreen() : captureWindow();
    callback_(r);
  }

 private:
  static HWND toWindow(uint64_t id) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(id)); }

  CaptureResult captureScreen() {
    RECT r;
    if (selected_) {
      // Looked up again for each frame, so a moved or resized monitor is followed, and an index
      // past the end of a shrunken list becomes a permanent error.
      const std::vector<Monitor> ms = monitors();
      if (*selected_ >= ms.size()) return std::unexpected(CaptureError::Permanent);
      r = ms[*selected_].rect;
    } else {
      // No screen chosen: the whole virtual desktop.
      r.left = GetSystemMetrics(SM_XVIRTUALSCREEN);
      // The origin can be negative when a monitor sits left of or above the primary one: left
      // -1920 with width 3840 gives right 1920.
      r.top = GetSystemMetrics(SM_YVIRTUALSCREEN);
      r.right = r.left + GetSystemMetrics(SM_CXVIRTUALSCREEN);
      r.bottom = r.top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
    }
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0 || !dib_.Ensure(w, h)) return std::unexpected(CaptureError::Temporary);
    HDC screen = GetDC(nullptr);
    // CAPTUREBLT brings in layered windows, which a plain SRCCOPY may leave out.
    const BOOL ok = BitBlt(dib_.dc(), 0, 0, w, h, screen, r.left, r.top, SRCCOPY | CAPTUREBLT);
    ReleaseDC(nullptr, screen);
    if (!ok) return std::unexpected(CaptureError::Temporary);
    return finish(r.left, r.top, w, h);
  }

  CaptureResult captureWindow() {
    if (!selected_) return std::unexpected(CaptureError::Permanent);
    HWND win = toWindow(*selected_);
    if (!IsWindow(win)) return std::unexpected(CaptureError::Permanent);
    RECT r;
    // A minimized window may come back, so this is temporary, unlike the dead handle above.
    if (IsIconic(win) || !GetWindowRect(win, &r)) return std::unexpected(CaptureError::Temporary);
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0 || !dib_.Ensure(w, h)) return std::unexpected(CaptureError::Temporary);
    // PrintWindow has the window draw itself, so other windows covering it do not show. If that
    // fails, the pixels are copied from the window DC, whose origin is the corner of the whole
    // window, frame included.
    if (!PrintWindow(win, dib_.dc(), PW_RENDERFULLCONTENT)) {
      HDC wdc = GetWindowDC(win);
      const BOOL ok = wdc && BitBlt(dib_.dc(), 0, 0, w, h, wdc, 0, 0, SRCCOPY);
      if (wdc) ReleaseDC(win, wdc);
      if (!ok) return std::unexpected(CaptureError::Temporary);
    }
    return finish(r.left, r.top, w, h);
  }

  CaptureResult finish(int left, int top, int w, int h) {
    if (options_.include_cursor) drawCursor(left, top);
    // GDI may batch drawing calls; the bitmap memory is read directly, so pending ones must be
    // finished first.
    GdiFlush();
    // Rows of 32-bit pixels need no padding: a width of 1920 gives a stride of 7680. The next
    // capture overwrites these pixels, or frees them if the size changed.
    return CapturedFrame{static_cast<uint32_t>(w), static_cast<uint32_t>(h), w * 4, dib_.bits()};
  }

  void drawCursor(int left, int top) {
    CURSORINFO ci{};
    ci.cbSize = sizeof(ci);
    if (!GetCursorInfo(&ci) || !(ci.flags & CURSOR_SHOWING) || !ci.hCursor) return;
    ICONINFO ii{};
    if (!GetIconInfo(ci.hCursor, &ii)) return;
    // Turns the screen position into a bitmap position. With the pointer at (500, 300), the source
    // at (400, 200) and a hotspot of (4, 4), the image is drawn at (96, 96).
    DrawIconEx(dib_.dc(), ci.ptScreenPos.x - left - static_cast<int>(ii.xHotspot),
               ci.ptScreenPos.y - top - static_cast<int>(ii.yHotspot), ci.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
    // GetIconInfo makes new bitmaps that the caller owns, so skipping this would leak GDI objects
    // with each frame.
    if (ii.hbmMask) DeleteObject(ii.hbmMask);
    if (ii.hbmColor) DeleteObject(ii.hbmColor);
  }

  CapturerOptions options_;
  FrameCallback callback_;
  std::optional<uint64_t> selected_;
  Dib dib_;
};

}  // namespace

std::unique_ptr<DesktopCapturer> CreateDesktopCapturer(const CapturerOptions& options) {
  return std::make_unique<GdiCapturer>(options);
}

}  // namespace glimcast

/*
 * Wraps the Win32 calls for showing, raising and feeding windows, and keeps the bitmap behind a
 * layered window. A surface is first given its size and handles by make; each put then copies a
 * frame into the bitmap's memory and hands the whole bitmap to the window. The destructor gives
 * the handles back.
 */
#include "cmd/snipwell/win32/winops.h"

#include "cmd/snipwell/pixels.h"
#include "pkg/sys/win32/dib.h"

namespace snipwell {

// Also shows a hidden window, but leaves the activation where it is.
void assertTopmost(HWND w) {
  SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

// Works in steps, each tried only when the one before did not bring w to the front: a plain
// request while sharing the foreground thread's input, the same request during an Alt press, then
// SwitchToThisWindow. The focus is set before the detach, while both threads still share one input
// state.
void forceForeground(HWND w) {
  if (!w) return;
  HWND fg = GetForegroundWindow();
  if (fg == w) {
    SetFocus(w);
    return;
  }
  // Windows gives the foreground only to the thread that has the input.
  const DWORD self = GetCurrentThreadId();
  DWORD other = 0;
  bool attached = false;
  if (fg) {
    other = GetWindowThreadProcessId(fg, nullptr);
    if (other && other != self) attached = AttachThreadInput(self, other, TRUE);
  }
  SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
  BringWindowToTop(w);
  SetForegroundWindow(w);
  if (GetForegroundWindow() != w) {
    // The foreground goes to the process of the last input: a synthesised Alt press.
    keybd_event(VK_MENU, 0, 0, 0);
    SetForegroundWindow(w);
    keybd_event(VK_MENU, 0, KEYEVENTF_KEYUP, 0);
  }
  if (GetForegroundWindow() != w) SwitchToThisWindow(w, TRUE);
  SetFocus(w);
  // Undone only when the attach succeeded; otherwise the two threads would keep sharing focus and
  // key state.
  if (attached) AttachThreadInput(self, other, FALSE);
}

void setCursorKind(bool cross) {
  HCURSOR c = LoadCursorW(nullptr, cross ? IDC_CROSS : IDC_ARROW);
  SetCursor(c);
}

mods modsNow() {
  // The high bit means held down; the low bit is the toggle state and must be masked off.
  auto down = [](int vk) { return (GetKeyState(vk) & 0x8000) != 0; };
  return {down(VK_MENU), down(VK_CONTROL), down(VK_SHIFT)};
}

uint64_t tickNow() { return GetTickCount64(); }

void forEachTopWindow(const std::function<bool(HWND)>& visit) {
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL { return (*reinterpret_cast<const std::function<bool(HWND)>*>(p))(w); },
      reinterpret_cast<LPARAM>(&visit));
}

pumped pumpMessage() {
  MSG msg;
  if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return pumped::Idle;
  if (msg.message == WM_QUIT) return pumped::Quit;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
  return pumped::Dispatched;
}

bool registerWindowClass(const wchar_t* name, WNDPROC proc, UINT style) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = style;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name;
  // An existing class keeps its earlier procedure and style; the ones passed now have no effect
  // then.
  return RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND createLayeredPopup(const wchar_t* className, int x, int y, int w, int h, void* state) {
  return CreateWindowExW(WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, className, L"", WS_POPUP, x, y, w, h,
                           nullptr, nullptr, GetModuleHandleW(nullptr), state);
}

layeredSurface::~layeredSurface() {
  // GDI does not delete a bitmap that is still selected into a DC, so the old object goes back
  // first.
  if (memDC_ && old_) SelectObject(memDC_, old_);
  if (bmp_) DeleteObject(bmp_);
  if (memDC_) DeleteDC(memDC_);
  if (screen_) ReleaseDC(nullptr, screen_);
}

// To be called once per object, because the destructor releases just the handles stored last.
void layeredSurface::make(int w, int h) {
  w_ = w;
  h_ = h;
  screen_ = GetDC(nullptr);
  memDC_ = CreateCompatibleDC(screen_);
  if (w <= 0 || h <= 0) return;
  const BITMAPINFO bi = sys::win32::TopDownDibInfo(w, h);
  void* bits = nullptr;
  bmp_ = CreateDIBSection(screen_, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bmp_) return;
  bits_ = static_cast<uint8_t*>(bits);
  if (memDC_) old_ = SelectObject(memDC_, bmp_);
}

bool layeredSurface::put(HWND w, const shotwin::Frame& f, int x, int y) {
  if (!bits_ || !fitFrame(f, bits_, w_, h_)) return false;
  GdiFlush();
  POINT dst{x, y}, src{0, 0};
  SIZE size{w_, h_};
  // The constant alpha of 255 changes nothing, so only the pixels' own alpha counts.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  return UpdateLayeredWindow(w, screen_, &dst, &size, memDC_, &src, 0, &blend, ULW_ALPHA) != FALSE;
}

}  // namespace snipwell

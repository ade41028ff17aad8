#include "cmd/snipwell/win32/winops.h"

#include <fmt/format.h>

#include "cmd/snipwell/pixels.h"
#include "cmd/snipwell/win32/procs.h"
#include "pkg/sys/win32/dib.h"

namespace snipwell {

void setDpiAware() { call(procs().SetThreadDpiAwarenessContext, DPI_AWARENESS_CONTEXT(-4)); }

void assertTopmost(HWND w) {
  call(procs().SetWindowPos, w, HWND_TOPMOST, 0, 0, 0, 0,
            SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

void forceForeground(HWND w) {
  if (!w) return;
  auto foreground = [] { return call(procs().GetForegroundWindow); };
  HWND fg = foreground();
  if (fg == w) {
    call(procs().SetFocus, w);
    return;
  }
  // Windows gives the foreground only to the thread that has the input.
  const DWORD self = GetCurrentThreadId();
  DWORD other = 0;
  bool attached = false;
  if (fg) {
    other = call(procs().GetWindowThreadProcessId, fg, nullptr);
    if (other && other != self) attached = call(procs().AttachThreadInput, self, other, TRUE);
  }
  call(procs().SetWindowPos, w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
  call(procs().BringWindowToTop, w);
  call(procs().SetForegroundWindow, w);
  if (foreground() != w) {
    // The foreground goes to the process of the last input: a synthesised Alt press.
    call(procs().keybd_event, VK_MENU, 0, 0, 0);
    call(procs().SetForegroundWindow, w);
    call(procs().keybd_event, VK_MENU, 0, KEYEVENTF_KEYUP, 0);
  }
  if (foreground() != w) call(procs().SwitchToThisWindow, w, TRUE);
  call(procs().SetFocus, w);
  if (attached) call(procs().AttachThreadInput, self, other, FALSE);
}

void setCursorKind(bool cross) {
  HCURSOR c = call(procs().LoadCursorW, nullptr, cross ? IDC_CROSS : IDC_ARROW);
  call(procs().SetCursor, c);
}

mods modsNow() {
  auto down = [](int vk) { return (call(procs().GetKeyState, vk) & 0x8000) != 0; };
  return {down(VK_MENU), down(VK_CONTROL), down(VK_SHIFT)};
}

uint64_t tickNow() { return GetTickCount64(); }

pumped pumpMessage() {
  MSG msg;
  if (!call(procs().PeekMessageW, &msg, nullptr, 0, 0, PM_REMOVE)) return pumped::Idle;
  if (msg.message == WM_QUIT) return pumped::Quit;
  call(procs().TranslateMessage, &msg);
  call(procs().DispatchMessageW, &msg);
  return pumped::Dispatched;
}

bool registerWindowClass(const wchar_t* name, WNDPROC proc, UINT style) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = style;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name;
  return call(procs().RegisterClassExW, &wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND createLayeredPopup(const wchar_t* className, int x, int y, int w, int h) {
  return call(procs().CreateWindowExW, WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST,
                   className, L"", WS_POPUP, x, y, w, h, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

layeredSurface::~layeredSurface() {
  if (memDC_ && old_) call(procs().SelectObject, memDC_, old_);
  if (bmp_) call(procs().DeleteObject, bmp_);
  if (memDC_) call(procs().DeleteDC, memDC_);
  if (screen_) call(procs().ReleaseDC, nullptr, screen_);
}

void layeredSurface::make(int w, int h) {
  w_ = w;
  h_ = h;
  screen_ = call(procs().GetDC, nullptr);
  memDC_ = call(procs().CreateCompatibleDC, screen_);
  if (w <= 0 || h <= 0) return;
  const BITMAPINFO bi = sys::win32::TopDownDibInfo(w, h);
  void* bits = nullptr;
  bmp_ = call(procs().CreateDIBSection, screen_, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bmp_) return;
  bits_ = static_cast<uint8_t*>(bits);
  if (memDC_) old_ = call(procs().SelectObject, memDC_, bmp_);
}

bool layeredSurface::put(HWND w, const shotwin::Frame& f, int x, int y) {
  if (!bits_ || !fitFrame(f, bits_, w_, h_)) return false;
  call(procs().GdiFlush);
  POINT dst{x, y}, src{0, 0};
  SIZE size{w_, h_};
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  return call(procs().UpdateLayeredWindow, w, screen_, &dst, &size, memDC_, &src, 0, &blend,
                   ULW_ALPHA) != FALSE;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s, size_t n) {
  if (n == 0) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, s, int(n), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, s, int(n), out.data(), len, nullptr, nullptr);
  return out;
}

std::string systemError(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(buf, n) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? fmt::format("Windows error {}", code) : text;
}

}  // namespace snipwell

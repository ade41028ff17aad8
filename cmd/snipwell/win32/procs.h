#pragma once
// Windows procedures looked up by name on first use, so that a system without one fails only
// the step that needs it.
#include <windows.h>

#include <dwmapi.h>
#include <imm.h>

#include <type_traits>
#include <utility>

namespace snipwell {

template <class F>
F proc(const wchar_t* dll, const char* name) {
  HMODULE m = GetModuleHandleW(dll);
  if (!m) m = LoadLibraryW(dll);
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// f(args...), or the zero value of its result when the system lacks f.
template <class F, class... A>
auto call(F f, A&&... args) {
  if (f) return f(std::forward<A>(args)...);
  if constexpr (!std::is_void_v<std::invoke_result_t<F, A...>>) return std::invoke_result_t<F, A...>{};
}

}  // namespace snipwell

// A member of a procedure table: the procedure of that name from dll, null when missing.
#define SNIPWELL_PROC(dll, name) decltype(&::name) name = ::snipwell::proc<decltype(&::name)>(dll, #name)

namespace snipwell {

// The procedures the program's windows call.
struct Procs {
  // Windows, z-order and foreground.
  SNIPWELL_PROC(L"user32.dll", RegisterClassExW);
  SNIPWELL_PROC(L"user32.dll", CreateWindowExW);
  SNIPWELL_PROC(L"user32.dll", DestroyWindow);
  SNIPWELL_PROC(L"user32.dll", IsWindow);
  SNIPWELL_PROC(L"user32.dll", ShowWindow);
  SNIPWELL_PROC(L"user32.dll", SetWindowPos);
  SNIPWELL_PROC(L"user32.dll", BringWindowToTop);
  SNIPWELL_PROC(L"user32.dll", SwitchToThisWindow);
  SNIPWELL_PROC(L"user32.dll", GetForegroundWindow);
  SNIPWELL_PROC(L"user32.dll", SetForegroundWindow);
  SNIPWELL_PROC(L"user32.dll", SetFocus);
  SNIPWELL_PROC(L"user32.dll", GetWindowThreadProcessId);
  SNIPWELL_PROC(L"user32.dll", AttachThreadInput);
  SNIPWELL_PROC(L"user32.dll", SetThreadDpiAwarenessContext);
  // The window list and what a window shows of itself.
  SNIPWELL_PROC(L"user32.dll", GetTopWindow);
  SNIPWELL_PROC(L"user32.dll", GetWindow);
  SNIPWELL_PROC(L"user32.dll", IsWindowVisible);
  SNIPWELL_PROC(L"user32.dll", GetWindowLongW);
  SNIPWELL_PROC(L"user32.dll", SetWindowLongW);
  SNIPWELL_PROC(L"user32.dll", GetWindowRect);
  SNIPWELL_PROC(L"user32.dll", GetWindowTextW);
  SNIPWELL_PROC(L"user32.dll", GetClassNameW);
  SNIPWELL_PROC(L"user32.dll", ScreenToClient);
  SNIPWELL_PROC(L"user32.dll", ChildWindowFromPointEx);
  SNIPWELL_PROC(L"dwmapi.dll", DwmGetWindowAttribute);
  SNIPWELL_PROC(L"dwmapi.dll", DwmFlush);
  // Input and messages.
  SNIPWELL_PROC(L"user32.dll", PeekMessageW);
  SNIPWELL_PROC(L"user32.dll", TranslateMessage);
  SNIPWELL_PROC(L"user32.dll", DispatchMessageW);
  SNIPWELL_PROC(L"user32.dll", PostMessageW);
  SNIPWELL_PROC(L"user32.dll", PostThreadMessageW);
  SNIPWELL_PROC(L"user32.dll", MessageBoxW);
  SNIPWELL_PROC(L"user32.dll", GetKeyState);
  SNIPWELL_PROC(L"user32.dll", keybd_event);
  SNIPWELL_PROC(L"user32.dll", GetCursorPos);
  SNIPWELL_PROC(L"user32.dll", SetCapture);
  SNIPWELL_PROC(L"user32.dll", ReleaseCapture);
  SNIPWELL_PROC(L"user32.dll", LoadCursorW);
  SNIPWELL_PROC(L"user32.dll", SetCursor);
  SNIPWELL_PROC(L"imm32.dll", ImmGetContext);
  SNIPWELL_PROC(L"imm32.dll", ImmGetCompositionStringW);
  SNIPWELL_PROC(L"imm32.dll", ImmReleaseContext);
  // Drawing and copying pixels.
  SNIPWELL_PROC(L"user32.dll", GetDC);
  SNIPWELL_PROC(L"user32.dll", GetWindowDC);
  SNIPWELL_PROC(L"user32.dll", ReleaseDC);
  SNIPWELL_PROC(L"user32.dll", PrintWindow);
  SNIPWELL_PROC(L"user32.dll", UpdateLayeredWindow);
  SNIPWELL_PROC(L"gdi32.dll", CreateCompatibleDC);
  SNIPWELL_PROC(L"gdi32.dll", DeleteDC);
  SNIPWELL_PROC(L"gdi32.dll", CreateDIBSection);
  SNIPWELL_PROC(L"gdi32.dll", SelectObject);
  SNIPWELL_PROC(L"gdi32.dll", DeleteObject);
  SNIPWELL_PROC(L"gdi32.dll", BitBlt);
  SNIPWELL_PROC(L"gdi32.dll", GdiFlush);
  SNIPWELL_PROC(L"gdi32.dll", CreateFontW);
  SNIPWELL_PROC(L"gdi32.dll", GetTextExtentPoint32W);
  SNIPWELL_PROC(L"gdi32.dll", SetBkMode);
  SNIPWELL_PROC(L"gdi32.dll", SetTextColor);
  SNIPWELL_PROC(L"gdi32.dll", TextOutW);
  // The clipboard.
  SNIPWELL_PROC(L"user32.dll", OpenClipboard);
  SNIPWELL_PROC(L"user32.dll", CloseClipboard);
  SNIPWELL_PROC(L"user32.dll", EmptyClipboard);
  SNIPWELL_PROC(L"user32.dll", SetClipboardData);
  SNIPWELL_PROC(L"user32.dll", RegisterClipboardFormatW);
  SNIPWELL_PROC(L"kernel32.dll", GlobalAlloc);
  SNIPWELL_PROC(L"kernel32.dll", GlobalLock);
  SNIPWELL_PROC(L"kernel32.dll", GlobalUnlock);
  SNIPWELL_PROC(L"kernel32.dll", GlobalFree);
};

inline const Procs& procs() {
  static const Procs p;
  return p;
}

}  // namespace snipwell

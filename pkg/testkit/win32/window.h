#pragma once
// Windows of a test: one plain class per name, registered on first use.
#include <windows.h>

namespace testkit::win32 {

// The class name, registered with DefWindowProcW and, with white, a white background.
// Registering a second time fails harmlessly: the first registration stands.
inline const wchar_t* WindowClass(const wchar_t* name, bool white = false) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name;
  if (white) wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  RegisterClassW(&wc);
  return name;
}

}  // namespace testkit::win32

#pragma once
// A window finds its own state through its user data: the object handed to CreateWindowExW as
// the creation parameter, or set later. No window reaches another's state through a global.
#include <windows.h>

namespace sys::win32 {

// Sets (or, with null, clears) the state of w.
template <class T>
void SetWindowState(HWND w, T* state) {
  SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
}

// For a window procedure: the state of w, taken from the creation parameter on WM_NCCREATE;
// null before that and for a window created without one.
template <class T>
T* WindowState(HWND w, UINT msg, LPARAM lp) {
  if (msg == WM_NCCREATE) SetWindowState(w, static_cast<T*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  return reinterpret_cast<T*>(GetWindowLongPtrW(w, GWLP_USERDATA));
}

}  // namespace sys::win32

/*
 * Builds popup windows whose messages all go to DefWindowProcW. The class is registered first,
 * then the window is created unshown, and a separate step raises it and shows or hides it.
 */
#include "cmd/snipwell/win32/wintest/testing.h"

namespace snipwell::testing {

namespace {
void registerClass(const wchar_t* name) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  RegisterClassW(&wc);  // a second registration fails harmlessly
}
}  // namespace

helperWindow::helperWindow(RECT r, const wchar_t* title, DWORD exStyle, bool hidden, const wchar_t* className) {
  registerClass(className);
  hwnd_ = CreateWindowExW(exStyle, className, title, WS_POPUP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                          nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  // A failed creation leaves the handle null, which tests can check through hwnd().
  if (!hwnd_) return;
  // Raises the window without activating it, so the focus stays where it was.
  SetWindowPos(hwnd_, HWND_TOP, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | (hidden ? SWP_HIDEWINDOW : SWP_SHOWWINDOW));
}

helperWindow::~helperWindow() {
  // Destroying the window also destroys its children, so handles from child() need no cleanup.
  if (hwnd_) DestroyWindow(hwnd_);
}

HWND helperWindow::child(const wchar_t* className, const wchar_t* text, RECT r, bool visible) {
  return CreateWindowExW(0, className, text, WS_CHILD | (visible ? WS_VISIBLE : 0), r.left, r.top, r.right - r.left,
                         r.bottom - r.top, hwnd_, nullptr, GetModuleHandleW(nullptr), nullptr);
}

}  // namespace snipwell::testing

#include "cmd/desktop/win32/windowicon.h"

namespace desktop::win32 {

namespace {

// A window of another thread of this process answers through its own loop: a hung one is
// passed over instead of blocking the start.
constexpr UINT kAnswerMs = 2000;

bool send(HWND window, UINT msg, WPARAM wp, LPARAM lp, DWORD_PTR* result) {
  return SendMessageTimeoutW(window, msg, wp, lp, SMTO_ABORTIFHUNG | SMTO_BLOCK, kAnswerMs, result) != 0;
}

// The system gives each window thread hidden IME windows with titles of their own ("Default
// IME"); they are not the program's window.
bool systemIME(HWND window) {
  wchar_t cls[16] = {};
  const int n = GetClassNameW(window, cls, 16);
  return n > 0 && (lstrcmpW(cls, L"IME") == 0 || lstrcmpW(cls, L"MSCTFIME UI") == 0);
}

BOOL CALLBACK findOwn(HWND window, LPARAM found) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != GetCurrentProcessId() || systemIME(window)) return TRUE;
  DWORD_PTR length = 0;
  if (!send(window, WM_GETTEXTLENGTH, 0, 0, &length) || length == 0) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

HICON setIcon(HWND window, HINSTANCE module, WPARAM which, int width, int height) {
  auto icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, width, height, 0));
  if (!icon) return nullptr;
  DWORD_PTR old = 0;
  send(window, WM_SETICON, which, reinterpret_cast<LPARAM>(icon), &old);
  return icon;
}

}  // namespace

WindowIcon SetWindowIcon(HINSTANCE module) {
  WindowIcon set;
  EnumWindows(findOwn, reinterpret_cast<LPARAM>(&set.window));
  if (!set.window) return set;
  set.big_icon = setIcon(set.window, module, ICON_BIG, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
  set.small_icon = setIcon(set.window, module, ICON_SMALL, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
  return set;
}

}  // namespace desktop::win32

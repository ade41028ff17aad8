// One tray icon of its own (Windows only): trayicon readyfile. A hidden window adds the icon, then
// "ready" is written to readyfile. It stays until it is ended, and removes its icon when its
// window closes.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "tests/fakes/fakeio.h"

namespace {

constexpr UINT kIconId = 1;

LRESULT CALLBACK proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_DESTROY) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = kIconId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trayicon readyfile\n");
    return 2;
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"ZumTrayIconFake";
  RegisterClassW(&wc);
  HWND win = CreateWindowExW(0, wc.lpszClassName, L"tray icon", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                             nullptr);
  if (!win) {
    std::fprintf(stderr, "trayicon: CreateWindowExW failed: error %lu\n", GetLastError());
    return 3;
  }
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = win;
  nid.uID = kIconId;
  nid.uFlags = NIF_ICON | NIF_TIP;
  nid.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  lstrcpynW(nid.szTip, L"tray icon", ARRAYSIZE(nid.szTip));
  if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
    std::fprintf(stderr, "trayicon: Shell_NotifyIconW(NIM_ADD) failed: error %lu\n", GetLastError());
    return 4;
  }
  if (!fakeio::writeReady("trayicon", argv[1])) return 5;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

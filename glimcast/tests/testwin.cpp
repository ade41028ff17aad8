// A visible top-level window with the title given as the first argument, for the source
// listing check. It prints "ready" once the window is shown and closes when its standard
// input ends, or after the number of seconds in the second argument (default 60).
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) {
    std::fputs("usage: glimcast_testwin <title> [seconds]\n", stderr);
    return 2;
  }
  const UINT seconds = argc > 2 ? static_cast<UINT>(_wtoi(argv[2])) : 60;
  WNDCLASSW wc{};
  wc.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_TIMER || m == WM_CLOSE) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(w, m, wp, lp);
  };
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"GlimcastTestWindow";
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassW(&wc);
  // A pop-up: Wine leaves it unmanaged, so it shows and goes without a window manager.
  HWND w = CreateWindowExW(0, wc.lpszClassName, argv[1], WS_POPUP, 50, 50, 320, 200, nullptr, nullptr, wc.hInstance,
                           nullptr);
  if (!w) return 1;
  ShowWindow(w, SW_SHOW);
  UpdateWindow(w);
  SetTimer(w, 1, seconds * 1000, nullptr);
  std::thread([w] {
    char buf[256];
    DWORD n = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
    }
    PostMessageW(w, WM_CLOSE, 0, 0);
  }).detach();
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

// A window of one known colour, for captures under Wine (Windows only): colorwin x y w h rrggbb
// readyfile [plain|button]. A borderless topmost tool window (with "plain": an ordinary window,
// which pickers take) is painted with the colour; "button" is a plain one with a child push
// button "Snap it" at (20, 30) in the window, 90 × 40, painted green (22aa44). Once it has been
// painted and shown for a moment, "ready" is written to readyfile. It stays until it is ended.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/fakeio.h"

namespace {

// One flat colour, so that a capture of the button is known pixel for pixel.
constexpr COLORREF kButtonColour = RGB(0x22, 0xaa, 0x44);

LRESULT CALLBACK proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_DRAWITEM) {
    const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
    HBRUSH b = CreateSolidBrush(kButtonColour);
    FillRect(item->hDC, &item->rcItem, b);
    DeleteObject(b);
    return TRUE;
  }
  if (m == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 8 ? argv[7] : "";
  const bool button = mode == "button", plain = mode == "plain" || button;
  if (argc != 7 && !plain) {
    std::fprintf(stderr, "usage: colorwin x y w h rrggbb readyfile [plain|button]\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  const unsigned long rgb = std::strtoul(argv[5], nullptr, 16);
  HBRUSH brush = CreateSolidBrush(RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff));
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hbrBackground = brush;
  wc.lpszClassName = L"ZumColourWindow";
  RegisterClassW(&wc);
  const DWORD exStyle = plain ? 0 : WS_EX_TOPMOST | WS_EX_TOOLWINDOW;
  HWND win = CreateWindowExW(exStyle, wc.lpszClassName, L"colour", WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr,
                             nullptr, wc.hInstance, nullptr);
  if (!win) {
    std::fprintf(stderr, "colorwin: CreateWindowExW failed: error %lu\n", GetLastError());
    return 3;
  }
  if (button && !CreateWindowExW(0, L"BUTTON", L"Snap it", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 20, 30, 90, 40, win,
                                 nullptr, wc.hInstance, nullptr)) {
    std::fprintf(stderr, "colorwin: CreateWindowExW of the button failed: error %lu\n", GetLastError());
    return 3;
  }
  ShowWindow(win, SW_SHOWNOACTIVATE);
  UpdateWindow(win);
  bool ready = false;
  const DWORD start = GetTickCount();
  MSG msg;
  for (;;) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return 0;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!ready && GetTickCount() - start > 500) {
      InvalidateRect(win, nullptr, TRUE);
      UpdateWindow(win);
      if (!fakeio::writeReady("colorwin", argv[6])) return 4;
      ready = true;
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
}

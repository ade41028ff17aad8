// Chooses tray menu rows of a running zum-desktop as its popup menu would: waits for the tray's
// hidden window (class "ZumDesktopTray") for up to SECONDS, then posts WM_COMMAND with each ID
// in order (1001 + the row's place). Exit 0 when posted; 1, with a message, when no tray window
// appeared in time (the program's window may be slow to come up while Wine's desktop starts).
// Usage: traypost SECONDS ID...
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: traypost SECONDS ID...\n");
    return 2;
  }
  const DWORD limit = static_cast<DWORD>(std::atoi(argv[1])) * 1000;
  const DWORD start = GetTickCount();
  HWND tray = nullptr;
  while (!(tray = FindWindowW(L"ZumDesktopTray", nullptr))) {
    if (GetTickCount() - start > limit) {
      // The windows that are there tell a missing desktop from a program that never made its tray.
      std::fprintf(stderr, "traypost: no ZumDesktopTray window after %s s; top-level windows (class, process):\n",
                   argv[1]);
      EnumWindows(
          [](HWND h, LPARAM) -> BOOL {
            wchar_t cls[256] = L"";
            GetClassNameW(h, cls, 256);
            DWORD pid = 0;
            GetWindowThreadProcessId(h, &pid);
            std::fprintf(stderr, "  %ls %lu\n", cls, pid);
            return TRUE;
          },
          0);
      return 1;
    }
    Sleep(50);
  }
  for (int i = 2; i < argc; ++i) {
    if (!PostMessageW(tray, WM_COMMAND, static_cast<WPARAM>(std::atoi(argv[i])), 0)) {
      std::fprintf(stderr, "traypost: PostMessage failed: %lu\n", GetLastError());
      return 1;
    }
  }
  return 0;
}

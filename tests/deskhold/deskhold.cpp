// Holds a Wine session's desktop for as long as the session lasts: deskhold READYFILE SECONDS.
// Wine ends a desktop's manager (explorer) about a second after the desktop's last other program
// has ended, and the next program that wants a window starts a new one; a window asked for in
// between, or while the new manager is still coming up on a busy machine, fails or lands on the
// dying desktop. This program stays a user of the desktop, so its manager starts once per session.
// Wine starts the manager for the first program that asks for the desktop window, but gives it only
// 10 s to come up; on a busy machine that program then makes a desktop window of its own, without
// a manager, gone when the program ends. So this program starts the manager itself and gives it
// SECONDS before it asks for the desktop window.
// It waits (up to SECONDS) until the manager owns the desktop window and its tray window exists,
// proves that a window can be made, writes "ready" to READYFILE and then stays until it is ended.
// Exit 1, with the reason, when the desktop did not become ready in time.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/fakeio.h"

namespace {

// What is still missing, or empty when the desktop is ready.
std::string missing(HWND probe) {
  HWND desktop = GetDesktopWindow();
  if (!desktop) return "no desktop window";
  DWORD owner = 0;
  GetWindowThreadProcessId(desktop, &owner);
  // A desktop window made by this process itself means its manager did not come up.
  if (owner == 0 || owner == GetCurrentProcessId()) return "no desktop manager owns the desktop window";
  if (!FindWindowW(L"Shell_TrayWnd", nullptr)) return "no tray window (Shell_TrayWnd)";
  if (!IsWindow(probe)) return "the hidden window could not be made";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: deskhold READYFILE SECONDS\n");
    return 2;
  }
  const ULONGLONG limit = ULONGLONG(std::atoi(argv[2])) * 1000, start = GetTickCount64();
  // Asked for before any window call, which would start the manager with Wine's own short bound.
  // A second manager of a desktop that has one ends at once.
  wchar_t dir[MAX_PATH];
  GetSystemDirectoryW(dir, MAX_PATH);
  std::wstring app = std::wstring(dir) + L"\\explorer.exe", cmd = L"\"" + app + L"\" /desktop";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "deskhold: cannot start the desktop manager: error %lu\n", GetLastError());
    return 1;
  }
  WaitForInputIdle(pi.hProcess, DWORD(limit));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"ZumDeskHold";
  RegisterClassW(&wc);
  HWND probe = nullptr;
  std::string why;
  for (;;) {
    // Never shown: the display's screenshots see nothing of it.
    if (!IsWindow(probe))
      probe = CreateWindowExW(0, wc.lpszClassName, L"desk hold", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                              wc.hInstance, nullptr);
    why = missing(probe);
    if (why.empty()) break;
    if (GetTickCount64() - start > limit) {
      std::fprintf(stderr, "deskhold: Wine's desktop not ready after %s s: %s\n", argv[2], why.c_str());
      return 1;
    }
    Sleep(100);
  }
  if (!fakeio::writeReady("deskhold", argv[1])) return 1;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

// Reads a message box of a running zum-desktop from outside and closes it: waits for a dialog
// window (class "#32770") of the process that owns the tray window (class "ZumDesktopTray") for
// up to SECONDS, prints {"caption", "texts", "buttons"} as JSON (UTF-8) - the texts of its shown
// static controls and buttons - then clicks its first shown button. Exit 0 when read and
// clicked; 1, with a message, when no such box appeared in time.
// Usage: boxread SECONDS
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring textOf(HWND h) {
  std::wstring s(size_t(GetWindowTextLengthW(h)) + 1, L'\0');
  s.resize(GetWindowTextW(h, s.data(), int(s.size())));
  return s;
}

std::wstring classOf(HWND h) {
  wchar_t c[64] = {};
  GetClassNameW(h, c, 64);
  return c;
}

struct Search {
  DWORD pid;
  HWND box = nullptr;
};

HWND findBox(DWORD pid) {
  Search s{pid};
  EnumWindows([](HWND h, LPARAM p) -> BOOL {
    auto* s = reinterpret_cast<Search*>(p);
    DWORD owner = 0;
    GetWindowThreadProcessId(h, &owner);
    if (owner != s->pid || !IsWindowVisible(h) || classOf(h) != L"#32770") return TRUE;
    s->box = h;
    return FALSE;
  }, reinterpret_cast<LPARAM>(&s));
  return s.box;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: boxread SECONDS\n");
    return 2;
  }
  const DWORD limit = static_cast<DWORD>(std::atoi(argv[1])) * 1000;
  const DWORD start = GetTickCount();
  HWND box = nullptr;
  while (true) {
    if (HWND tray = FindWindowW(L"ZumDesktopTray", nullptr)) {
      DWORD pid = 0;
      GetWindowThreadProcessId(tray, &pid);
      if ((box = findBox(pid))) break;
    }
    if (GetTickCount() - start > limit) {
      std::fprintf(stderr, "boxread: no message box of zum-desktop after %s s\n", argv[1]);
      return 1;
    }
    Sleep(50);
  }
  nlohmann::json out = {{"caption", narrow(textOf(box))}, {"texts", nlohmann::json::array()}, {"buttons", nlohmann::json::array()}};
  std::vector<HWND> buttons;
  for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    if (!IsWindowVisible(c)) continue;
    const std::wstring cls = classOf(c);
    const std::string text = narrow(textOf(c));
    if (_wcsicmp(cls.c_str(), L"Button") == 0) {
      out["buttons"].push_back(text);
      buttons.push_back(c);
    } else if (_wcsicmp(cls.c_str(), L"Static") == 0 && !text.empty()) {
      out["texts"].push_back(text);
    }
  }
  const std::string json = out.dump();
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (buttons.empty()) {
    std::fprintf(stderr, "boxread: the box has no button\n");
    return 1;
  }
  // As a click on it would: the box's own thread handles it.
  HWND b = buttons.front();
  if (!PostMessageW(box, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(b), BN_CLICKED), reinterpret_cast<LPARAM>(b))) {
    std::fprintf(stderr, "boxread: PostMessage failed: %lu\n", GetLastError());
    return 1;
  }
  return 0;
}

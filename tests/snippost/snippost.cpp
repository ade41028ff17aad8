// Drives CorvaneShot's windows from outside, for the black-box tests under Wine (typed CJK text
// never reaches a window through xdotool there).
// Usage:
//   snippost wait CLASS SECONDS   waits for a visible window of CLASS; prints "x y w h" of it
//   snippost gone CLASS SECONDS   waits until no window of CLASS is left
//   snippost chars CLASS TEXT     posts one WM_CHAR per UTF-16 unit of TEXT (UTF-8)
// Exit 0 when done; 1, with a message, when the window did not come or go in time.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring wide(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
  out.resize(wcslen(out.c_str()));
  return out;
}

HWND visible(const std::wstring& cls) {
  HWND w = FindWindowW(cls.c_str(), nullptr);
  return w && IsWindowVisible(w) ? w : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: snippost wait|gone CLASS SECONDS | chars CLASS TEXT\n");
    return 2;
  }
  const std::string cmd = argv[1];
  const std::wstring cls = wide(argv[2]);
  if (cmd == "chars") {
    HWND w = visible(cls);
    if (!w) {
      std::fprintf(stderr, "snippost: no window of class %s\n", argv[2]);
      return 1;
    }
    for (wchar_t u : wide(argv[3])) PostMessageW(w, WM_CHAR, WPARAM(u), 1);
    return 0;
  }
  const ULONGLONG limit = ULONGLONG(std::atoi(argv[3])) * 1000, start = GetTickCount64();
  for (;;) {
    HWND w = visible(cls);
    if (cmd == "wait" && w) {
      RECT r{};
      GetWindowRect(w, &r);
      std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
      return 0;
    }
    if (cmd == "gone" && !FindWindowW(cls.c_str(), nullptr)) return 0;
    if (GetTickCount64() - start > limit) {
      std::fprintf(stderr, "snippost: window of class %s did not %s within %s s\n", argv[2],
                   cmd == "wait" ? "come" : "go", argv[3]);
      return 1;
    }
    Sleep(50);
  }
}

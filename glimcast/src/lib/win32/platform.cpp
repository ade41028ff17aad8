/*
 * Gives the program its standard output, arguments, environment and exit on Windows, turning the
 * system's UTF-16 into UTF-8 and back. PrepareProcess belongs before any output or screen
 * measurement, as it sets the stream modes and DPI awareness.
 */
#include "glimcast/src/lib/platform.h"

#include <windows.h>
// after windows.h
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "glimcast/src/lib/win32/wtf8.h"
#include "pkg/sys/win32/proc.h"
#include "pkg/sys/win32/wide.h"

namespace glimcast::platform {

void PrepareProcess() {
  // Binary mode stops the C runtime from writing each "\n" as "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Older systems lack per-monitor awareness v2: the process is then system DPI aware.
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  const auto set = sys::win32::Proc<SetContext>(L"user32.dll", "SetProcessDpiAwarenessContext");
  if (!set || !set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) SetProcessDPIAware();
}

// The narrow arguments are ignored because they may have lost characters to the process code page;
// the wide command line is split instead.
std::vector<std::string> ProcessArgs(int, char**) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (!wargv) return out;
  for (int i = 0; i < n; ++i) out.push_back(win32::Wtf8(wargv[i]));
  LocalFree(wargv);
  return out;
}

std::optional<std::string> GetEnv(std::string_view name) {
  const std::wstring wname = sys::win32::Widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // Here n counts the terminator, but the next call returns the length without it: "abc" gives 4,
  // then 3.
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return win32::Wtf8(value);
}

namespace {

void writeTo(DWORD which, std::FILE* f, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  // GetConsoleMode succeeds only for a console, which gets UTF-16; files and pipes get the bytes
  // unchanged.
  if (h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
    // Keeps earlier buffered output ahead of this direct write.
    std::fflush(f);
    const std::wstring w = sys::win32::Widen(text);
    DWORD written = 0;
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

void WriteOut(std::string_view text) { writeTo(STD_OUTPUT_HANDLE, stdout, text); }
void WriteErr(std::string_view text) { writeTo(STD_ERROR_HANDLE, stderr, text); }

void ExitNow(int code) {
  // _Exit runs no destructors or exit handlers and need not flush, so buffered text is written
  // first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace glimcast::platform

/*
 * Reads and changes the process environment and finds the home, executable, temp, application data
 * and current folders. Callers use narrow strings and the system calls wide ones, with
 * win32::Widen and win32::Narrow in between. The lookups rest on LookupEnv: Getenv drops the
 * difference between unset and empty, and Home and AppDataDir build on Getenv, so they treat an
 * empty variable as missing.
 */
#include "pkg/sys/env.h"

#include <windows.h>
// windows.h first: userenv.h needs its types.
#include <userenv.h>

#include <vector>

#include "pkg/sys/path.h"
#include "pkg/sys/win32/handle.h"
#include "pkg/sys/win32/wide.h"

namespace sys {

std::optional<std::string> LookupEnv(std::string_view name) {
  std::wstring wname = win32::Widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    // A return of 0 means an empty value or a failure. The last error is cleared so that an old
    // ERROR_ENVVAR_NOT_FOUND is not taken for the result of this call.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n leaves out the terminator; when the buffer is too small it counts it. A
    // 300-character value first gives 301, the buffer grows to 301, and the next call gives 300.
    // The loop also covers a value that grows in between.
    if (n < buf.size()) return win32::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

zum::Status Setenv(std::string_view name, std::string_view value) {
  if (!SetEnvironmentVariableW(win32::Widen(name).c_str(), win32::Widen(value).c_str())) {
    return zum::Fail("setenv " + std::string(name) + ": " + win32::ErrorText(GetLastError()));
  }
  return {};
}

zum::Status Unsetenv(std::string_view name) {
  // A null value removes the variable; one that is already absent counts as success.
  if (!SetEnvironmentVariableW(win32::Widen(name).c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return zum::Fail("unsetenv " + std::string(name) + ": " + win32::ErrorText(GetLastError()));
  }
  return {};
}

zum::Result<std::string> Home() {
  std::string profile = Getenv("USERPROFILE");
  if (!profile.empty()) return profile;
  std::string drive = Getenv("HOMEDRIVE"), homePath = Getenv("HOMEPATH");
  if (!drive.empty() && !homePath.empty()) return drive + homePath;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    win32::Own(token);
    DWORD n = 0;
    // This call has no buffer and is there to put the needed size in n.
    GetUserProfileDirectoryW(token, nullptr, &n);
    std::vector<wchar_t> buf(n + 1);
    BOOL ok = n > 0 && GetUserProfileDirectoryW(token, buf.data(), &n);
    win32::Close(token);
    if (ok && buf[0]) return win32::Narrow(buf.data());
  }
  return zum::Fail("%USERPROFILE% is not defined");
}

zum::Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return zum::Fail("GetModuleFileName: " + win32::ErrorText(GetLastError()));
    // A truncated path returns the buffer size and not the length needed, so the buffer doubles
    // until n is smaller: 260, 520, 1040.
    if (n < buf.size()) return win32::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string out = n ? win32::Narrow(std::wstring_view(buf, n)) : std::string("C:\\Windows\\Temp");
  // Keep "C:\" whole; drop the separator after a folder name.
  while (out.size() > 3 && path::IsSeparator(out.back())) out.pop_back();
  return out;
}

zum::Result<std::string> CurrentDir() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return zum::Fail("getwd: " + win32::ErrorText(GetLastError()));
  std::vector<wchar_t> buf(n + 1);
  n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
  if (n == 0) return zum::Fail("getwd: " + win32::ErrorText(GetLastError()));
  return win32::Narrow(std::wstring_view(buf.data(), n));
}

zum::Result<std::string> AppDataDir() {
  std::string a = Getenv("APPDATA");
  if (!a.empty()) return a;
  auto home = Home();
  if (!home) return std::unexpected(home.error());
  return path::Join({*home, "AppData", "Roaming"});
}

zum::Result<std::string> AbsPath(std::string_view p) {
  if (path::IsAbs(p)) return path::Clean(p);
  if (p.empty()) p = ".";
  std::wstring w = win32::Widen(p);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return zum::Fail("abs " + std::string(p) + ": " + win32::ErrorText(GetLastError()));
  std::vector<wchar_t> buf(n + 1);
  n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  if (n == 0) return zum::Fail("abs " + std::string(p) + ": " + win32::ErrorText(GetLastError()));
  return path::Clean(win32::Narrow(std::wstring_view(buf.data(), n)));
}

}  // namespace sys

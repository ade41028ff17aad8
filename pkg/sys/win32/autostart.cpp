/*
 * Reads, writes and removes the current user's autostart entries, which are values under the
 * registry's Run key. Each operation opens the key through a RunKey with just the access it needs,
 * checks its status, and lets the destructor close it on every return path. AutoStartEnabled
 * builds on AutoStartCommand, so both see the same stored text.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/sys/autostart.h"
#include "pkg/sys/win32/oserror.h"
#include "pkg/sys/win32/wide.h"

namespace sys {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Registry calls return their error code instead of setting the last error, so the code is passed
// in.
zum::Error regError(std::string_view op, std::string_view name, LSTATUS code) {
  return win32::PathError(op, name, static_cast<DWORD>(code));
}

// The Run key opened with the given access; the key is never created.
struct RunKey {
  // Must stay declared before status: members are initialised in order, and the open that yields
  // status writes key. Swapped, the nullptr would overwrite the opened handle.
  HKEY key = nullptr;
  LSTATUS status;
  explicit RunKey(REGSAM access) : status(RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, &key)) {}
  ~RunKey() {
    if (status == ERROR_SUCCESS) RegCloseKey(key);
  }
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;
};

}  // namespace

zum::Result<std::string> AutoStartCommand(std::string_view name) {
  RunKey run(KEY_QUERY_VALUE);
  if (run.status != ERROR_SUCCESS) return std::unexpected(regError("RegOpenKeyEx HKCU\\...\\Run", name, run.status));
  const std::wstring wname = win32::Widen(name);
  // Asks for the size, then for the data, and starts over if the value outgrew the buffer between
  // the two calls.
  for (;;) {
    DWORD type = 0, size = 0;
    LSTATUS st = RegQueryValueExW(run.key, wname.c_str(), nullptr, &type, nullptr, &size);
    if (st != ERROR_SUCCESS) return std::unexpected(regError("RegQueryValueEx", name, st));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return zum::Fail("RegQueryValueEx " + std::string(name) + ": not a string value");
    // Sizes are in bytes: a 10-byte value gets 5 + 1 = 6 characters.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    st = RegQueryValueExW(run.key, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (st == ERROR_MORE_DATA) continue;  // the value grew in between
    if (st != ERROR_SUCCESS) return std::unexpected(regError("RegQueryValueEx", name, st));
    std::wstring_view v(buf.data(), got / sizeof(wchar_t));
    // A stored string may or may not include its terminating NUL, so the text is cut at the first
    // one, if there is one.
    if (size_t nul = v.find(L'\0'); nul != std::wstring_view::npos) v = v.substr(0, nul);
    return win32::Narrow(v);
  }
}

// A missing value, a failed read and a blank command all count as disabled.
bool AutoStartEnabled(std::string_view name) {
  auto cmd = AutoStartCommand(name);
  return cmd && !text::Trim(*cmd).empty();
}

zum::Status WriteAutoStart(std::string_view name, std::string_view exe) {
  RunKey run(KEY_SET_VALUE);
  if (run.status != ERROR_SUCCESS) return std::unexpected(regError("RegOpenKeyEx HKCU\\...\\Run", name, run.status));
  // The quotes keep a path with spaces, such as one under C:\Program Files, together as one
  // argument.
  const std::wstring data = L"\"" + win32::Widen(exe) + L"\" --autostart";
  LSTATUS st = RegSetValueExW(run.key, win32::Widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return std::unexpected(regError("RegSetValueEx", name, st));
  return zum::Ok();
}

zum::Status RemoveAutoStart(std::string_view name) {
  RunKey run(KEY_SET_VALUE);
  if (run.status != ERROR_SUCCESS) return std::unexpected(regError("RegOpenKeyEx HKCU\\...\\Run", name, run.status));
  LSTATUS st = RegDeleteValueW(run.key, win32::Widen(name).c_str());
  // A value that is already absent counts as removed, so repeated calls succeed.
  if (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) return zum::Ok();
  return std::unexpected(regError("RegDeleteValue", name, st));
}

}  // namespace sys

/*
 * Gives autostart tests their own value names in the real Run key and removes them afterwards. The
 * code under test works on the same registry key, so only the unusual names keep a test apart from
 * real entries.
 */
#include <windows.h>
#include <shellapi.h>

#include "pkg/sys/autostart.h"
#include "pkg/sys/autostart_testing.h"
#include "pkg/sys/random.h"
#include "pkg/sys/win32/wide.h"

namespace sys::testing {

struct AutoStartSandbox::Impl {};

AutoStartSandbox::AutoStartSandbox() : impl_(nullptr) {
  // If no random tag can be had, the process id still separates test processes running at the same
  // time.
  auto tag = RandomHex(6);
  name = "zum-desktop-test-" + (tag ? *tag : std::to_string(GetCurrentProcessId()));
  other = name + "-other";
}

AutoStartSandbox::~AutoStartSandbox() {
  (void)RemoveAutoStart(name);
  (void)RemoveAutoStart(other);
}

// "a/b" becomes C:\Program Files\a\b.exe; the space in it makes the quoting of the command matter.
std::string AutoStartSandbox::ExePath(const std::string& rel) const {
  std::string p = "C:\\Program Files\\" + rel + ".exe";
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// Stores the command exactly as given, without the quotes and the argument that WriteAutoStart
// adds.
zum::Status AutoStartSandbox::WriteRawCommand(const std::string& command) const {
  HKEY key;
  LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_SET_VALUE, &key);
  if (st != ERROR_SUCCESS) return zum::Fail("RegOpenKeyEx: " + win32::ErrorText(st));
  std::wstring data = win32::Widen(command);
  st = RegSetValueExW(key, win32::Widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (st != ERROR_SUCCESS) return zum::Fail("RegSetValueEx: " + win32::ErrorText(st));
  return zum::Ok();
}

zum::Result<std::vector<std::string>> SplitAutoStartCommand(const std::string& command) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(win32::Widen(command).c_str(), &n);
  if (!argv) return zum::Fail("CommandLineToArgvW: " + win32::ErrorText(GetLastError()));
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(win32::Narrow(argv[i]));
  // CommandLineToArgvW returns one block holding the array and its strings, so a single LocalFree
  // releases it, after the arguments have been copied out.
  LocalFree(argv);
  return out;
}

}  // namespace sys::testing

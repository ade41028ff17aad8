#include <windows.h>
// after windows.h
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <mutex>

#include "pkg/sys/host.h"
#include "pkg/sys/win32/wide.h"

namespace sys {

namespace {
std::mutex mu;
}  // namespace

std::string Hostname() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    n = static_cast<DWORD>(std::size(buf));
    if (!GetComputerNameW(buf, &n)) return {};
  }
  return win32::Narrow(std::wstring_view(buf, n));
}

int64_t ProcessID() { return static_cast<int64_t>(GetCurrentProcessId()); }

void InitArgs(int, char**) {}

std::vector<std::string> Args() {
  std::lock_guard lk(mu);
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(win32::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

void WipeArgs(std::string_view prefix) {
  std::lock_guard lk(mu);
  // The command line the system keeps for this process holds every argument's text.
  wchar_t* line = GetCommandLineW();
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(line, &n);
  if (!argv) return;
  std::wstring wprefix = win32::Widen(prefix);
  std::wstring_view all(line);
  for (int i = 0; i < n; ++i) {
    std::wstring_view a(argv[i]);
    if (!a.starts_with(wprefix)) continue;
    for (size_t pos = all.find(a); pos != std::wstring_view::npos; pos = all.find(a, pos + 1))
      for (size_t k = 0; k < a.size(); ++k) line[pos + k] = L'x';
  }
  LocalFree(argv);
}

void BinaryStdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace sys

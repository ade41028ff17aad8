#include <windows.h>
// after windows.h
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "pkg/sys/host.h"
#include "pkg/sys/win32/cmdline.h"
#include "pkg/sys/win32/wide.h"

namespace sys {

namespace {
std::mutex mu;
int gArgc = 0;
char** gArgv = nullptr;  // the C runtime's copy, which main received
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

void InitArgs(int argc, char** argv) {
  std::lock_guard lk(mu);
  gArgc = argc, gArgv = argv;
}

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
  // Other processes read the command line in the process parameters, which GetCommandLineW
  // answers; the ANSI line and main's argv are copies of it inside this process.
  const std::wstring wprefix = win32::Widen(prefix);
  wchar_t* wide = GetCommandLineW();
  if (wide) win32::WipeCommandLine<wchar_t>(wide, wcslen(wide), wprefix);
  // GCC 12 takes the segment read inside NtCurrentTeb for an access of an empty array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  UNICODE_STRING& params = NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters->CommandLine;
#pragma GCC diagnostic pop
  if (params.Buffer && params.Buffer != wide)
    win32::WipeCommandLine<wchar_t>(params.Buffer, params.Length / sizeof(wchar_t), wprefix);
  if (char* ansi = GetCommandLineA()) win32::WipeCommandLine<char>(ansi, strlen(ansi), prefix);
  for (int i = 0; i < gArgc; ++i)
    if (gArgv && gArgv[i] && std::string_view(gArgv[i]).starts_with(prefix)) std::memset(gArgv[i], 'x', std::strlen(gArgv[i]));
}

void BinaryStdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace sys

// Stands in for an update's installer: appends one line to the file named by FAKE_INSTALLER_LOG,
// "alive=0|1" (whether a process runs the program that FAKE_INSTALLER_WATCH names, compared
// without regard to case), then its own path, its working folder and its arguments, each on a
// line of its own after a tab. The test reads the order of events from it.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>

namespace {

std::string narrow(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring env(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

bool running(const std::wstring& image) {
  if (image.empty()) return false;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &pe); ok && !found; ok = Process32NextW(snap, &pe)) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID);
    if (!h) continue;
    wchar_t path[MAX_PATH * 4];
    DWORD len = MAX_PATH * 4;
    if (QueryFullProcessImageNameW(h, 0, path, &len)) found = CompareStringOrdinal(path, len, image.c_str(), -1, TRUE) == CSTR_EQUAL;
    CloseHandle(h);
  }
  CloseHandle(snap);
  return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring log = env(L"FAKE_INSTALLER_LOG");
  if (log.empty()) return 0;
  wchar_t self[MAX_PATH * 4], cwd[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  std::string out = std::string("alive=") + (running(env(L"FAKE_INSTALLER_WATCH")) ? "1" : "0") + "\n";
  out += "\tself=" + narrow(self) + "\n\tcwd=" + narrow(cwd) + "\n";
  for (int i = 1; i < argc; ++i) out += "\targ=" + narrow(argv[i]) + "\n";
  if (FILE* f = _wfopen(log.c_str(), L"ab")) {
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
  }
  return 0;
}

#include "pkg/sys/testing.h"

#include <windows.h>

#include <vector>

#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/win32/oserror.h"
#include "pkg/sys/win32/wide.h"

namespace sys::testing {

namespace {

using UnixNameFn = char*(CDECL*)(LPCWSTR);

UnixNameFn wineUnixName() {
  if (!GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) return nullptr;
  return reinterpret_cast<UnixNameFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

std::string unixName(UnixNameFn fn, const std::string& p) {
  char* s = fn(win32::Widen(p).c_str());
  if (!s) return {};
  std::string out(s);
  HeapFree(GetProcessHeap(), 0, s);
  return out;
}

// Runs a shell command on the Linux side with $A and $B set. Wine starts a Linux program
// without a handle to wait on, so the command leaves its exit status in a file beside
// `where` and we wait for that.
zum::Status runUnix(UnixNameFn fn, const std::string& command, const std::string& a, const std::string& b,
                    const std::string& where) {
  std::string done = where + ".status";
  std::string unixDone = unixName(fn, done);
  if (unixDone.empty()) return zum::Fail("no Unix name for " + done);
  (void)Setenv("ZUM_UNIX_A", a);
  (void)Setenv("ZUM_UNIX_B", b);
  (void)Setenv("ZUM_UNIX_DONE", unixDone);
  std::wstring cmd = L"sh -c \"A=\\\"$ZUM_UNIX_A\\\" B=\\\"$ZUM_UNIX_B\\\"; " + win32::Widen(command) +
                     L"; echo $? > \\\"$ZUM_UNIX_DONE\\\"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\bin\\sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return std::unexpected(win32::PathError("start /bin/sh for", where, GetLastError()));
  }
  // For a Linux program Wine returns no process handle and junk for the thread's: closing that
  // would close some other handle of ours (a socket's, say).
  if (pi.hProcess) {
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  // Ample for a loaded machine: the command itself takes milliseconds.
  const ULONGLONG end = GetTickCount64() + 120000;
  do {
    auto status = ReadFile(done);
    if (status && !status->empty() && status->back() == '\n') {
      (void)Remove(done);
      if (*status != "0\n") return zum::Fail(command + " failed for " + where);
      return {};
    }
    Sleep(5);
  } while (GetTickCount64() < end);
  return zum::Fail(command + " did not finish within 120 s for " + where);
}

}  // namespace

bool UnderWine() { return wineUnixName() != nullptr; }

zum::Status SetModTime(std::string_view p, int64_t mtime_ns) {
  HANDLE h = CreateFileW(win32::Widen(p).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::PathError("settime", p, GetLastError()));
  int64_t t = mtime_ns / 100 + 116444736000000000LL;
  FILETIME ft{static_cast<DWORD>(t & 0xFFFFFFFF), static_cast<DWORD>(t >> 32)};
  BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return std::unexpected(win32::PathError("settime", p, err));
  return {};
}

zum::Status RemoveAll(std::string_view p) {
  // Wine sees neither dangling links nor links to files made on the Linux side, and cannot
  // remove links to folders: there the Linux side removes the tree (rm never follows links).
  if (auto fn = wineUnixName()) {
    std::string unix = unixName(fn, std::string(p));
    if (unix.empty()) return zum::Fail("no Unix name for " + std::string(p));
    return runUnix(fn, "rm -rf \\\"$A\\\"", unix, "", std::string(p) + ".rm");
  }
  auto li = Lstat(p);
  if (!li) return IsNotExist(li.error()) ? zum::Status{} : std::unexpected(li.error());
  if (li->IsDir()) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileW(win32::Widen(path::Join(p, "*")).c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::string n = win32::Narrow(fd.cFileName);
        if (n != "." && n != "..") names.push_back(n);
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    for (const auto& n : names) {
      if (auto r = RemoveAll(path::Join(p, n)); !r) return r;
    }
  }
  return Remove(p);
}

zum::Status MakeLink(std::string_view target, std::string_view link) {
  if (auto fn = wineUnixName()) {
    std::string unixTarget =
        path::IsAbs(target) ? unixName(fn, std::string(target)) : path::ToSlash(target, path::Flavor::Windows);
    std::string unixLink = unixName(fn, std::string(link));
    if (unixTarget.empty() || unixLink.empty()) return zum::Fail("no Unix name for the link " + std::string(link));
    return runUnix(fn, "ln -s \\\"$A\\\" \\\"$B\\\"", unixTarget, unixLink, std::string(link));
  }
  std::string abs = path::IsAbs(target) ? std::string(target) : path::Join(path::Dir(link), target);
  auto st = Stat(abs);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (st && st->IsDir()) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(win32::Widen(link).c_str(), win32::Widen(path::FromSlash(target)).c_str(), flags)) {
    return std::unexpected(win32::PathError("symlink", link, GetLastError()));
  }
  return {};
}

}  // namespace sys::testing

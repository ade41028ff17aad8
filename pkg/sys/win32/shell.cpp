#include <windows.h>
#include <shellapi.h>

#include "pkg/sys/detached.h"
#include "pkg/sys/shell.h"
#include "pkg/sys/win32/start.h"
#include "pkg/sys/win32/wide.h"

namespace sys {

namespace {

// The registered path of msedge.exe, from the current user's or the machine's App Paths.
std::wstring edgePath() {
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t buf[MAX_PATH * 2];
    DWORD size = sizeof buf;
    if (RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS && buf[0]) {
      std::wstring p = buf;
      if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) return p;
    }
  }
  return {};
}

std::string systemFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return (n > 0 && n < MAX_PATH) ? win32::Narrow(std::wstring_view(buf, n)) : std::string("C:\\Windows\\System32");
}

// The button text of the message box this thread is about to show; the hook has no other way in.
thread_local const wchar_t* boxButton = nullptr;

LRESULT CALLBACK renameButton(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_ACTIVATE && boxButton) {
    SetDlgItemTextW(reinterpret_cast<HWND>(wp), IDOK, boxButton);
    boxButton = nullptr;  // once: later activations belong to other windows
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

zum::Status shellOpen(const std::string& url) {
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, win32::Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return zum::Fail("open " + url + ": " + win32::ErrorText(GetLastError()));
  return zum::Ok();
}

}  // namespace

zum::Status OpenURL(const std::string& url) {
  if (auto st = shellOpen(url)) return st;
  const std::string dir = systemFolder();
  auto st = StartDetached({dir + "\\rundll32.exe", "url.dll,FileProtocolHandler", url});
  if (st || !CmdSafeURL(url)) return st;
  return StartDetached({dir + "\\cmd.exe", "/C", "start", "", url});
}

zum::Status OpenAppWindow(const std::string& url, WindowSize size) {
  std::wstring edge = edgePath();
  if (edge.empty()) return OpenURL(url);
  // The address holds no quote or backslash: each argument is simply quoted.
  std::wstring cmd = L"\"" + edge + L"\"";
  for (const auto& a : AppWindowArgs(url, size)) cmd += L" \"" + win32::Widen(a) + L"\"";
  auto st = win32::StartAndLeave(edge.c_str(), cmd.data(), 0, nullptr);
  if (!st) return zum::Fail("start " + win32::Narrow(edge) + ": " + win32::ErrorText(st.error()));
  return zum::Ok();
}

zum::Status ShowMessage(const std::string& title, const std::string& text, BoxKind kind, const std::string& button) {
  if (title.find('\0') != std::string::npos || text.find('\0') != std::string::npos || button.find('\0') != std::string::npos)
    return zum::Fail("message box text holds a NUL");
  UINT flags = MB_OK | (kind == BoxKind::Error ? MB_ICONERROR : MB_ICONINFORMATION);
  // The box's OK button takes the text when the box is activated, before it shows.
  const std::wstring wbutton = win32::Widen(button);
  HHOOK hook = nullptr;
  if (!button.empty()) {
    boxButton = wbutton.c_str();
    hook = SetWindowsHookExW(WH_CBT, renameButton, nullptr, GetCurrentThreadId());
  }
  const int rc = MessageBoxW(nullptr, win32::Widen(text).c_str(), win32::Widen(title).c_str(), flags);
  const DWORD err = GetLastError();
  if (hook) UnhookWindowsHookEx(hook);
  boxButton = nullptr;
  if (!rc) return zum::Fail("MessageBox: " + win32::ErrorText(err));
  return zum::Ok();
}

}  // namespace sys

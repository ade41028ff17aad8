#pragma once
// The desktop's shell: open an address in the browser, show a chromeless browser window,
// show a message box.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace sys {

// Opens the address with the user's default handler. Windows, each step only when the one
// before failed: ShellExecuteW with the default verb; rundll32.exe url.dll,FileProtocolHandler;
// cmd.exe /C start "" <address> (skipped for an address that cmd would alter, see CmdSafeURL).
// Both programs come from the system folder, never from a search. Linux: xdg-open from PATH.
// Started programs are not waited for; the error is the last attempt's.
zum::Status OpenURL(const std::string& url);

// Whether cmd's "start" receives the address unchanged: no blanks, quotes, or any of & | < > ^ %.
bool CmdSafeURL(std::string_view url);

// The size a chromeless browser window opens at; 0 leaves it to the browser.
struct WindowSize {
  int width = 0, height = 0;
};

// Opens the address in a chromeless browser window: Microsoft Edge "--app=" on Windows (found
// through its App Paths key), chromium "--app=" on Linux (found on PATH), both with
// "--window-size=W,H" when a size is given; else the default browser, at its own size.
zum::Status OpenAppWindow(const std::string& url, WindowSize size = {});

// The browser's arguments for OpenAppWindow: the size (when given), then "--app=" and the address.
std::vector<std::string> AppWindowArgs(const std::string& url, WindowSize size);

enum class BoxKind { Info, Error };

// A message box without owner window and one button, the system's OK or, when button is not
// empty, one with that text (Windows); standard error elsewhere. Fails when a text cannot be
// shown (a NUL inside it).
zum::Status ShowMessage(const std::string& title, const std::string& text, BoxKind kind, const std::string& button = {});

}  // namespace sys

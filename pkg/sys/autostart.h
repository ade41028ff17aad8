#pragma once
// The entry that starts a program when the user logs on, one per name.
// Windows: the value <name> under HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run,
// a REG_SZ holding "<program>" --autostart. Linux: <name>.desktop in $XDG_CONFIG_HOME/autostart
// (~/.config/autostart when unset or not absolute), whose Exec line quotes the program as the
// freedesktop.org desktop-entry rules ask.
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace sys {

// True when the entry exists and its command (the Run value, the Exec line) is not blank.
bool AutoStartEnabled(std::string_view name);

// Writes the entry for the program at exe with the argument --autostart. Windows does not create
// a missing Run key (its open error is returned); Linux makes the folder (0700).
zum::Status WriteAutoStart(std::string_view name, std::string_view exe);

// Removes the entry; an entry that does not exist counts as removed.
zum::Status RemoveAutoStart(std::string_view name);

// The entry's command as the system will read it (the Run value; the Exec value with the
// file's escapes undone), or an error when there is none.
zum::Result<std::string> AutoStartCommand(std::string_view name);

}  // namespace sys

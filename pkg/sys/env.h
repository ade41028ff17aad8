#pragma once
// The process environment and the well-known folders, in UTF-8 on both targets.
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace sys {

// The variable's value, or nothing when it is not set (an empty value is a value).
std::optional<std::string> LookupEnv(std::string_view name);
// The variable's value; "" when it is not set.
std::string Getenv(std::string_view name);
zum::Status Setenv(std::string_view name, std::string_view value);
zum::Status Unsetenv(std::string_view name);

// The user's home folder. Windows: USERPROFILE, then HOMEDRIVE+HOMEPATH, then the profile
// of the process's user. POSIX: HOME, then the user database.
zum::Result<std::string> Home();

// The running program's file as the system reports it.
zum::Result<std::string> ExecutablePath();

// The folder for temporary files (no trailing separator).
std::string TempDir();

zum::Result<std::string> CurrentDir();

// The folder for per-user application data. Windows: APPDATA, else home\AppData\Roaming.
// POSIX: XDG_CONFIG_HOME when absolute, else ~/.config.
zum::Result<std::string> AppDataDir();

// The path made absolute against the current folder and cleaned (Windows: as the system
// does it, so "C:x" and "\x" take the drive's current folder).
zum::Result<std::string> AbsPath(std::string_view p);

}  // namespace sys

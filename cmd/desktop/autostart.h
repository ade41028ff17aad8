#pragma once
// Auto-start at log-on: the entry is on by default, kept pointing at the program where it now
// lies, and left alone when the user turned it off.
#include <functional>
#include <string>

#include "cmd/desktop/model.h"
#include "pkg/base/error.h"

namespace desktop {

// The entry's name: the Run value on Windows, the .desktop file's on Linux.
inline constexpr const char* kAutoStartName = "zum-desktop";

struct AutoStartOps {
  std::function<zum::Result<std::string>()> executablePath;
  std::function<bool()> enabled;
  std::function<zum::Status(const std::string& exe)> write;
  std::function<zum::Status()> remove;
};

// The real entry of this program.
AutoStartOps SystemAutoStart();

// The user's switch: on writes the entry for the running program, off removes it.
zum::Status SwitchAutoStart(const AutoStartOps& ops, bool on);

// Run once at start: ZUM_NO_AUTOSTART=1 leaves the entry alone; an existing entry is rewritten
// with the current path; a missing one is written unless the user turned auto-start off.
void EnsureAutoStartDefault(const EnvLookup& env, const AutoStartOps& ops, bool autoStartOff,
                            const std::function<void(const std::string&)>& debugLog);

}  // namespace desktop

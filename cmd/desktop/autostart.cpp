/*
 * Binds the log-on entry to the system calls and applies two policies to it: the user's switch and
 * the default at start-up. Both policies reach the system only through AutoStartOps, so a caller
 * can hand in other operations. Each asks for the executable path before it touches the entry.
 */
#include "cmd/desktop/autostart.h"

#include <fmt/format.h>

#include "cmd/desktop/texts.h"
#include "pkg/sys/autostart.h"
#include "pkg/sys/env.h"

namespace desktop {

AutoStartOps SystemAutoStart() {
  AutoStartOps ops;
  ops.executablePath = sys::ExecutablePath;
  ops.enabled = [] { return sys::AutoStartEnabled(kAutoStartName); };
  ops.write = [](const std::string& exe) { return sys::WriteAutoStart(kAutoStartName, exe); };
  ops.remove = [] { return sys::RemoveAutoStart(kAutoStartName); };
  return ops;
}

// A failed path lookup is returned in both directions, and the entry is then left as it was.
zum::Status SwitchAutoStart(const AutoStartOps& ops, bool on) {
  auto exe = ops.executablePath();
  if (!exe) return std::unexpected(exe.error());
  return on ? ops.write(*exe) : ops.remove();
}

void EnsureAutoStartDefault(const EnvLookup& env, const AutoStartOps& ops, bool autoStartOff,
                            const std::function<void(const std::string&)>& debugLog) {
  if (env("ZUM_NO_AUTOSTART") == "1") return;
  auto exe = ops.executablePath();
  if (!exe) return;
  // Tested before autoStartOff on purpose of order: an entry that is present gets the current path
  // even when the user's setting says off.
  if (ops.enabled()) {
    // An entry that exists follows the program when it has moved.
    if (auto st = ops.write(*exe); !st) debugLog(fmt::format(fmt::runtime(texts::kLogAutoStartHealFailed), st.error().message));
    return;
  }
  if (autoStartOff) return;
  if (auto st = ops.write(*exe); !st) {
    debugLog(fmt::format(fmt::runtime(texts::kLogAutoStartDefaultFailed), st.error().message));
    return;
  }
  debugLog(fmt::format(fmt::runtime(texts::kLogAutoStartDefault), *exe));
}

}  // namespace desktop

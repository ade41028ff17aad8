#pragma once
// Programs that outlive us: started, never waited for, never read from.
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace sys {

// Starts argv (argv[0] is the program's path, used as given, never searched for) in the
// folder cwd (empty: ours) with no pipes: its standard streams are the null device (POSIX)
// or none (Windows), and it inherits none of our handles. Success means the program started.
// Windows: no console window (CREATE_NO_WINDOW) and a new process group, so that the
// program's own children show no console and our console events do not reach it. POSIX: a
// new session whose leader is not our child, so nothing is left to reap.
zum::Status StartDetached(const std::vector<std::string>& argv, const std::string& cwd = {});

}  // namespace sys

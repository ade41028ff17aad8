#pragma once
// The system's executable search.
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace sys {

// Identity of "not found on the search path" errors.
inline const zum::Error kErrNotFound{"executable file not found", "sys.exec-not-found"};

// Finds name in the folders of PATH, in order. A name holding a path separator is tested
// directly. Windows also tries the extensions of PATHEXT (".com;.exe;.bat;.cmd" when unset);
// a name that already has an extension is tried as it is first. POSIX wants the executable
// bit. Results relative to the current folder are refused. The error names the program:
//   exec: "name": executable file not found in %PATH%   ($PATH on POSIX)
zum::Result<std::string> LookPath(std::string_view name);

}  // namespace sys

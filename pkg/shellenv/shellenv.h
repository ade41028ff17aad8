#pragma once
// The shell side of running programs: where they are found.
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace shellenv {

// The full path of an executable found on the search path (PATH, with PATHEXT on Windows; a
// name holding a separator is tested directly). Any failure is the error
//   exec: "<name>": executable file not found in %PATH%   ($PATH on Linux)
zum::Result<std::string> LookPath(std::string_view name);

}  // namespace shellenv

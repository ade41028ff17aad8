#pragma once
// A key under which two paths that the file system takes for one another compare equal as far
// as letter case goes: on Windows the system's own upper-casing of every character, elsewhere
// the path itself.
#include <string>
#include <string_view>

namespace sys {

std::string CaseKey(std::string_view path);

}  // namespace sys

#pragma once
// The environment of processes that zum-desktop starts.
#include <string>
#include <string_view>

namespace procenv {

// "~" is the home folder and "~/rest" the rest inside it; anything else ("~x", "~\x",
// "~user") and everything when the home folder is unknown stays as it is.
std::string ExpandHome(std::string_view path);

}  // namespace procenv

#pragma once
// The environment that shell commands and jobs start with.
#include <string>
#include <vector>

namespace shellenv {

// A copy of the program's whole environment ("NAME=value" entries).
std::vector<std::string> Env();

}  // namespace shellenv

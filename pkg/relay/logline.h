#pragma once
// The process log: one line per message on standard error, "YYYY/MM/DD HH:MM:SS " in local
// time before it; lines of different threads never mix.
#include <string_view>

namespace relay {

void LogLine(std::string_view message);

}  // namespace relay

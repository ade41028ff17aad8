#pragma once
// The source list printed by --list-sources: one JSON array line, screens first.
#include <string>
#include <string_view>

#include "glimcast/src/lib/capturer.h"

namespace spdlog {
class logger;
}

namespace glimcast {

// The title as a JSON string body: quote, backslash and control characters escaped,
// everything else (slash and non-ASCII included) unchanged.
std::string EscapeTitle(std::string_view title);

// The complete array text without the trailing newline; "[]" when nothing is found.
std::string ListSourcesJson(const CapturerFactory& factory, spdlog::logger& log);

}  // namespace glimcast

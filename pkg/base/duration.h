#pragma once
// Duration texts: decimal numbers, each with a unit (ns, us, µs, ms, s, m, h), combinable
// as in 90s, 45m, 1h30m or 1.5h; an optional leading sign; "0" alone.
#include <chrono>
#include <string_view>

#include "pkg/base/error.h"

namespace text {

zum::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace text

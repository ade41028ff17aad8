#pragma once
// Appending to log files: opened, written and closed for every call.
#include <cstdint>
#include <string_view>

#include "pkg/base/error.h"

namespace sys {

// Appends data to the file, creating it with mode (where the system has modes) when missing.
zum::Status AppendFile(std::string_view path, std::string_view data, uint32_t mode = 0600);

}  // namespace sys

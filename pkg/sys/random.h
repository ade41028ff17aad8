#pragma once
// Cryptographic random bytes from the system's generator.
#include <cstddef>
#include <string>

#include "pkg/base/error.h"

namespace sys {

zum::Result<std::string> RandomBytes(size_t n);

// n random bytes as 2n lower-case hex digits.
zum::Result<std::string> RandomHex(size_t n);

}  // namespace sys

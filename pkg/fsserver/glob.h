#pragma once
// Glob matching of slash-separated paths: "*" any run of characters but "/", "?" one
// character but "/", bracket classes with ranges and "^" negation, "\" escapes.
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/fsserver/fsserver.h"

namespace fsserver {

// Whether pattern matches the whole of name; a malformed pattern fails with kErrBadPattern.
zum::Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace fsserver

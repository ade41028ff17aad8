/*
 * Wraps sys::LookPath so that a failed search reads as one fixed message, with the name quoted and
 * the variable spelled in the platform's manner.
 */
#include "pkg/shellenv/shellenv.h"

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/sys/lookpath.h"

namespace shellenv {

namespace {

#ifdef _WIN32
constexpr const char* kNotFound = "exec: {}: executable file not found in %PATH%";
#else
constexpr const char* kNotFound = "exec: {}: executable file not found in $PATH";
#endif

}  // namespace

zum::Result<std::string> LookPath(std::string_view name) {
  auto found = sys::LookPath(name);
  if (found) return found;
  // The underlying reason is dropped here, and the error kind becomes that of sys::kErrNotFound
  // whatever it was before.
  return std::unexpected(zum::Error{fmt::format(fmt::runtime(kNotFound), text::Quote(name)), sys::kErrNotFound.kind});
}

}  // namespace shellenv

#pragma once
// A helper process that a handler polls files of: standard output drained, the first 64 KiB of
// standard error kept, and the process ended on the way out if still running.
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/sys/supervised.h"

namespace relay {

zum::Result<std::unique_ptr<sys::Supervised>> startWatched(const sys::ProcessSpec& spec);

// What the process wrote to standard error, once it has ended and the stream closed (or a
// short grace passed, when something it started holds the stream open).
std::string stderrAfterEnd(sys::Supervised& p);

}  // namespace relay

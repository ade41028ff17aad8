/*
 * Passes on what sys::Environ returns, unfiltered and asked anew on each call.
 */
#include "pkg/shellenv/env.h"

#include "pkg/sys/process.h"

namespace shellenv {

std::vector<std::string> Env() { return sys::Environ(); }

}  // namespace shellenv

/*
 * Expands a leading tilde in a path to the home folder.
 */
#include "pkg/procenv/procenv.h"

#include "pkg/sys/env.h"
#include "pkg/sys/path.h"

namespace procenv {

std::string ExpandHome(std::string_view p) {
  if (p != "~" && !p.starts_with("~/")) return std::string(p);
  auto home = sys::Home();
  if (!home) return std::string(p);
  // "~/a" leaves "a"; "~" and "~/" leave an empty rest.
  return sys::path::Join(*home, p.substr(p.size() > 2 ? 2 : p.size()));
}

}  // namespace procenv

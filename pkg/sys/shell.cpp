#include "pkg/sys/shell.h"

namespace sys {

bool CmdSafeURL(std::string_view url) {
  // cmd splits at blanks, strips or pairs quotes, runs & and |, redirects at < and >, eats ^
  // and expands %NAME%.
  return url.find_first_of(" \t\r\n\"&|<>^%") == std::string_view::npos;
}

}  // namespace sys

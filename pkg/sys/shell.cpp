#include "pkg/sys/shell.h"

namespace sys {

bool CmdSafeURL(std::string_view url) {
  // cmd splits at blanks, strips or pairs quotes, runs & and |, redirects at < and >, eats ^
  // and expands %NAME%.
  return url.find_first_of(" \t\r\n\"&|<>^%") == std::string_view::npos;
}

std::vector<std::string> AppWindowArgs(const std::string& url, WindowSize size) {
  std::vector<std::string> out;
  if (size.width > 0 && size.height > 0)
    out.push_back("--window-size=" + std::to_string(size.width) + "," + std::to_string(size.height));
  out.push_back("--app=" + url);
  return out;
}

}  // namespace sys

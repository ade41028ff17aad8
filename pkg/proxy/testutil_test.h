#pragma once
// Shared by the proxy tests: the file-system service over one scratch share, and query escaping.
#include <fmt/format.h>

#include <string>

#include "pkg/fence/fence.h"
#include "pkg/fsserver/fsserver.h"

namespace proxy::testing {

// Percent-encodes everything but letters and digits.
inline std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The service's dependencies with share as the only share and no search tool.
inline fsserver::Deps ShareDeps(const std::string& share) {
  fsserver::Deps deps;
  deps.activeShares = [share] { return std::vector<std::string>{share}; };
  deps.expandHome = [](const std::string& p) { return p; };
  deps.resolvePathLoose = [](const std::string& root, const std::string& p) { return fence::ResolvePathLoose(root, p); };
  deps.lookPath = [](const std::string&) -> zum::Result<std::string> { return zum::Fail("none"); };
  deps.startSearch = [](const std::vector<std::string>&,
                        const std::string&) -> zum::Result<std::unique_ptr<fsserver::SearchProcess>> {
    return zum::Fail("none");
  };
  return deps;
}

}  // namespace proxy::testing

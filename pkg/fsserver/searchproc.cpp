#include "pkg/fsserver/searchproc.h"

namespace fsserver {

// Child processes come from the process seam of pkg/sys, which is not in this build yet.
zum::Result<std::unique_ptr<SearchProcess>> StartSearchProcess(const std::vector<std::string>& argv, const std::string&) {
  return zum::Fail("cannot start " + (argv.empty() ? std::string() : argv[0]) + ": no process support in this build");
}

}  // namespace fsserver

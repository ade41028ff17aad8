// The service wired to the program's configuration and path helpers.
#include "pkg/config/config.h"
#include "pkg/fence/fence.h"
#include "pkg/fsserver/fsserver.h"
#include "pkg/fsserver/searchproc.h"
#include "pkg/procenv/procenv.h"
#include "pkg/shellenv/shellenv.h"

namespace fsserver {

// The lambdas ask for shares and account at the time of the call, so a change in the configuration
// can reach a handler already built. searchTimeout is not set here and keeps its default of 60000
// ms.
Deps DefaultDeps() {
  Deps d;
  d.activeShares = [] { return config::ActiveShares(); };
  d.expandHome = [](const std::string& p) { return procenv::ExpandHome(p); };
  d.resolvePathLoose = [](const std::string& root, const std::string& p) { return fence::ResolvePathLoose(root, p); };
  d.lookPath = [](const std::string& name) { return shellenv::LookPath(name); };
  d.startSearch = StartSearchProcess;
  d.currentUser = [] { return config::CurrentUser(); };
  return d;
}

}  // namespace fsserver

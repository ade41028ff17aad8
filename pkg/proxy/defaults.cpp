#include "pkg/config/config.h"
#include "pkg/fsserver/fsserver.h"
#include "pkg/proxy/proxy.h"

namespace proxy {

Hooks DefaultHooks() {
  Hooks h;
  h.allowNetworks = [] { return config::AllowNetworks(); };
  h.fsHandler = [] { return fsserver::Handler(); };
  return h;
}

}  // namespace proxy

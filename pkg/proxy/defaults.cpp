/*
 * Wires the proxy's hooks to the real configuration and file server; every handler made shares the
 * one files state.
 */
#include "pkg/config/config.h"
#include "pkg/fsserver/fsserver.h"
#include "pkg/proxy/proxy.h"

namespace proxy {

Hooks DefaultHooks(std::shared_ptr<fsserver::State> files) {
  Hooks h;
  h.allowNetworks = [] { return config::AllowNetworks(); };
  h.fsHandler = [files] { return fsserver::NewHandler(fsserver::DefaultDeps(), files); };
  return h;
}

}  // namespace proxy

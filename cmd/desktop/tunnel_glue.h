#pragma once
// The tunnel client as the application object runs it.
#include "cmd/desktop/app.h"
#include "pkg/fsserver/fsserver.h"

namespace desktop {

// files: the file-system service's state, one for the whole program.
zum::Status RunTunnel(zum::Context ctx, const std::string& token, TunnelHooks hooks,
                      const std::shared_ptr<fsserver::State>& files);
bool IsCredentialRejected(const zum::Error& e);

}  // namespace desktop

#pragma once
// The tunnel client as the application object runs it.
#include "cmd/desktop/app.h"
#include "pkg/fsserver/fsserver.h"
#include "pkg/relay/relay.h"

namespace desktop {

// files: the file-system service's state; ops: the capability requests' service; one each for
// the whole program.
zum::Status RunTunnel(zum::Context ctx, const std::string& token, TunnelHooks hooks,
                      const std::shared_ptr<fsserver::State>& files, const std::shared_ptr<relay::Service>& ops);
bool IsCredentialRejected(const zum::Error& e);

}  // namespace desktop

#pragma once
// The tunnel client as the application object runs it.
#include "cmd/desktop/app.h"

namespace desktop {

zum::Status RunTunnel(zum::Context ctx, const std::string& token, TunnelHooks hooks);
bool IsCredentialRejected(const zum::Error& e);

}  // namespace desktop

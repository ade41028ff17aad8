#include "cmd/desktop/tunnel_glue.h"

namespace desktop {

zum::Status RunTunnel(zum::Context ctx, const std::string&, TunnelHooks) {
  ctx.Wait();
  return zum::Ok();
}

bool IsCredentialRejected(const zum::Error&) { return false; }

}  // namespace desktop

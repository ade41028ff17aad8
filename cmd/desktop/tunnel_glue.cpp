#include "cmd/desktop/tunnel_glue.h"

#include "pkg/config/config.h"
#include "pkg/tunnel/tunnel.h"

namespace desktop {

zum::Status RunTunnel(zum::Context ctx, const std::string& token, TunnelHooks hooks) {
  tunnel::Deps deps;
  deps.base_url = config::BaseURL();
  deps.bind_account = [](const std::string& user) -> zum::Status {
    config::BindAccount(user);
    return zum::Ok();
  };
  deps.bind_account_name = [](const std::string& name) -> zum::Status {
    config::BindAccountName(name);
    return zum::Ok();
  };
  // A windowed program has no console to ask: connection requests are refused at once.
  deps.read_line = []() -> std::optional<std::string> { return std::nullopt; };
  auto client = tunnel::New(token, hooks.kick, deps);
  client->SetIdentityHook(hooks.identity);
  client->SetConnStateHook(hooks.connState);
  zum::Error e = client->Run(ctx);
  if (ctx.Cancelled() || zum::Is(e, tunnel::ErrCanceled)) return zum::Ok();
  return std::unexpected(e);
}

bool IsCredentialRejected(const zum::Error& e) { return zum::Is(e, tunnel::ErrCredentialRejected); }

}  // namespace desktop

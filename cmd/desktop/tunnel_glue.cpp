#include "cmd/desktop/tunnel_glue.h"

#include <fmt/format.h>

#include "cmd/desktop/texts.h"
#include "pkg/config/config.h"
#include "pkg/proxy/tunnel_proxy.h"
#include "pkg/relay/relay.h"
#include "pkg/tunnel/tunnel.h"

namespace desktop {

zum::Status RunTunnel(zum::Context ctx, const std::string& token, TunnelHooks hooks,
                      const std::shared_ptr<fsserver::State>& files, const std::shared_ptr<relay::Service>& ops) {
  tunnel::Deps deps;
  deps.base_url = config::BaseURL();
  deps.capabilities = [] { return relay::Capabilities(); };
  // The tunnel goes on whatever the binding gives; a failure is only worth a debug line.
  auto log = hooks.debugLog;
  deps.bind_account = [log](const std::string& user) {
    if (auto st = config::BindAccount(user); !st && log)
      log(fmt::format(fmt::runtime(texts::kLogBindFailed), user, st.error().message));
  };
  deps.bind_account_name = [log](const std::string& name) {
    if (auto st = config::BindAccountName(name); !st && log)
      log(fmt::format(fmt::runtime(texts::kLogBindNameFailed), name, st.error().message));
  };
  deps.handle = [ops](const std::string& op, const std::string& payload) { return ops->Handle(op, payload); };
  deps.op_summary = [](const std::string& op, const std::string& payload) { return relay::OpSummary(op, payload); };
  deps.result_summary = [](const std::string& op, const std::string& result) { return relay::ResultSummary(op, result); };
  // File streams and TCP targets: the file-system service and the configuration's "allow" list.
  deps.proxy = proxy::NewTunnelProxy(proxy::DefaultHooks(files));
  // A windowed program has no console to ask: connection requests are refused at once.
  deps.read_line = []() -> std::optional<std::string> { return std::nullopt; };
  auto client = tunnel::New(token, hooks.kick, deps);
  client->SetIdentityHook(hooks.identity);
  client->SetConnStateHook(hooks.connState);
  zum::Error e = client->Run(ctx);
  if (ctx.Cancelled() || zum::Is(e, tunnel::kErrCanceled)) return zum::Ok();
  return std::unexpected(e);
}

bool IsCredentialRejected(const zum::Error& e) { return zum::Is(e, tunnel::kErrCredentialRejected); }

}  // namespace desktop

#pragma once
// zum-desktop's tunnel client with the real capability dispatch, connected to the platform's
// end of a loopback WebSocket and welcomed, for benchmarks of "cap-req" round trips.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pkg/relay/relay.h"
#include "pkg/testkit/testkit.h"
#include "pkg/tunnel/tunnel.h"

namespace bench {

class RelayTunnel {
 public:
  explicit RelayTunnel(relay::Deps ops = {}) : ops_(std::move(ops)) {
    using namespace std::chrono_literals;
    tunnel::Deps deps;
    deps.base_url = server_.HTTPBase();
    deps.capabilities = [] { return relay::Capabilities(); };
    deps.handle = [this](const std::string& op, const std::string& payload) { return ops_.Handle(op, payload); };
    deps.op_summary = [](const std::string& op, const std::string& payload) { return relay::OpSummary(op, payload); };
    deps.result_summary = [](const std::string& op, const std::string& result) {
      return relay::ResultSummary(op, result);
    };
    deps.read_line = []() -> std::optional<std::string> { return std::nullopt; };
    deps.timings.heartbeat = 1h;
    client_ = tunnel::New("bench-token", {}, deps);
    runner_ = std::thread([this] { (void)client_->Run(ctx_); });
    peer = server_.NextPeer(10s);
    if (!peer || !peer->Accept() || !peer->Next(10s)) {
      peer.reset();
      return;
    }
    // Everything the client says after the welcome ("conn-auto") is passed over by the callers.
    peer->SendText(R"({"type":"welcome"})");
  }
  ~RelayTunnel() {
    ctx_.Cancel();
    if (peer) peer->Close(1000, "");
    runner_.join();
    server_.Stop();
  }

  // The platform's end; null when the tunnel did not connect.
  std::shared_ptr<testkit::WsPeer> peer;

 private:
  relay::Service ops_;  // first, so that it goes last: the client's requests use it
  testkit::WsServer server_;
  std::shared_ptr<tunnel::Client> client_;
  zum::Context ctx_;
  std::thread runner_;
};

}  // namespace bench

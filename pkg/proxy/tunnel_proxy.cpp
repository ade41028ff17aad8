#include "pkg/proxy/tunnel_proxy.h"

#include "pkg/ui/ui.h"

namespace proxy {

namespace {

class TunnelProxy : public tunnel::ProxyHandler {
 public:
  explicit TunnelProxy(Hooks hooks) : hub_(fill(std::move(hooks))) {}

  void HandleFrame(tunnel::Client& client, const tunnel::Frame& f) override {
    {
      std::lock_guard lk(mu_);
      client_ = &client;
    }
    InFrame in{f.type, f.id, nullptr};
    if (!f.payload.empty()) in.payload = tunnel::ParseJSON(f.payload);
    if (in.payload.is_discarded()) in.payload = nullptr;
    hub_.HandleFrame(in);
  }

  void ConnectionClosed() override { hub_.ConnectionLost(); }

  void Stop() override {
    hub_.Stop();
    std::lock_guard lk(mu_);
    client_ = nullptr;
  }

 private:
  Hooks fill(Hooks h) {
    if (!h.send) {
      h.send = [this](const OutFrame& o) {
        // Never an owner of the client: it waits for the hub's tasks (Stop) before it goes.
        tunnel::Client* c;
        {
          std::lock_guard lk(mu_);
          c = client_;
        }
        if (!c) return;
        (void)c->Write(ToTunnelFrame(o));  // a dropped connection loses the reply, as any other frame
      };
    }
    if (!h.print) h.print = [](const std::string& line) { ui::PlainLine(line); };
    if (!h.progress) {
      h.progress = [](const Progress& p) { ui::ProgressUpdate(p.id, p.label, p.direction, p.current, p.total, p.done, p.failed); };
    }
    if (!h.addBytesUp) h.addBytesUp = [](int64_t n) { ui::AddBytesUp(n); };
    return h;
  }

  std::mutex mu_;
  tunnel::Client* client_ = nullptr;
  Hub hub_;  // last: its tasks use the members above until it is gone
};

}  // namespace

tunnel::Frame ToTunnelFrame(const OutFrame& o) {
  tunnel::Frame f;
  f.type = o.type;
  f.id = o.id;
  f.ok = o.ok;
  f.error = o.error;
  if (!o.payloadText.empty()) {
    f.payload = o.payloadText;
  } else if (o.payload) {
    f.payload = tunnel::DumpJSON(*o.payload);
  }
  return f;
}

std::shared_ptr<tunnel::ProxyHandler> NewTunnelProxy(Hooks hooks) { return std::make_shared<TunnelProxy>(std::move(hooks)); }

}  // namespace proxy

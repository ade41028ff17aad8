#pragma once
// The tunnel client: one WebSocket connection to the platform's tunnel endpoint, kept up
// until it is cancelled or the platform rejects the device credential.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/cancel.h"
#include "pkg/base/error.h"
#include "pkg/base/taskgroup.h"
#include "pkg/tunnel/frame.h"

namespace sys {
class WebSocket;
}

namespace tunnel {

using namespace std::chrono_literals;

// Run's error when the platform rejects the device token (close 4001 or 4002 before
// "welcome"); the returned error wraps it as "设备凭证被平台拒绝（4001 reason）".
inline const zum::Error kErrCredentialRejected{"设备凭证被平台拒绝", "tunnel.credential-rejected"};
// Run's error once its context is cancelled.
inline const zum::Error kErrCanceled{zum::Context::kCanceledText, "tunnel.canceled"};

class Client;

// Handles the proxy and file-stream frames ("proxy-open", "proxy-http", "proxy-body",
// "proxy-req-end", "proxy-data", "proxy-end"). Without one, those frames are ignored.
class ProxyHandler {
 public:
  virtual ~ProxyHandler() = default;
  // Called on the reader task for each such frame, in arrival order. Long work
  // ("proxy-open", "proxy-http") goes to tasks of the handler's own; "proxy-body" may block
  // until the request has taken its bytes. Replies go out through client.Write; the client
  // outlives those tasks, as it calls Stop before it goes away.
  virtual void HandleFrame(Client& client, const Frame& frame) = 0;
  // Called when the tunnel connection drops, with the client's mutex held (see
  // Client::Locked): abort every request body with "connection_closed". Must not write.
  virtual void ConnectionClosed() = 0;
  // The client is going away: end what the frames started and wait for the tasks.
  virtual void Stop() = 0;
};

struct Timings {
  std::chrono::milliseconds retry_start = 1s;  // first wait after a failed attempt, doubled up to retry_cap
  std::chrono::milliseconds retry_cap = 32s;
  std::chrono::milliseconds handshake = 15s;     // WebSocket opening handshake
  std::chrono::milliseconds welcome_wait = 15s;  // from "hello" to "welcome"
  std::chrono::milliseconds heartbeat = 30s;     // "ping" interval
  std::chrono::milliseconds prompt = 30s;        // console answer to a connection request
};

// What the tunnel takes from other modules; every member may be left empty.
struct Deps {
  std::string base_url;  // the platform base URL at creation
  // The capability list sent in every "hello".
  std::function<std::vector<std::string>()> capabilities;
  // Account binding after a "welcome" with "username" (its failures do not concern the tunnel).
  std::function<void(const std::string& user)> bind_account;
  std::function<void(const std::string& name)> bind_account_name;
  // Capability dispatch: op and raw JSON payload to a JSON result or an error. Default:
  // the error "未知能力 %q".
  std::function<zum::Result<std::string>(const std::string& op, const std::string& payload)> handle;
  // Console summaries of a request and of its result (default: empty).
  std::function<std::string(const std::string& op, const std::string& payload)> op_summary;
  std::function<std::string(const std::string& op, const std::string& result)> result_summary;
  std::shared_ptr<ProxyHandler> proxy;
  // One line of standard input for the console prompt; none when reading fails.
  // Default: the real standard input.
  std::function<std::optional<std::string>()> read_line;
  // Waits d or until ctx is cancelled; true when the time passed. Default: ctx.Sleep(d).
  std::function<bool(const zum::Context& ctx, std::chrono::milliseconds d)> sleep;
  Timings timings;
};

using KickHook = std::function<void(const std::string& message)>;
using IdentityHook = std::function<void(const std::string& user, const std::string& name)>;
using ConnStateHook = std::function<void(bool up)>;

class Client {
 public:
  // Use New.
  Client(std::string token, KickHook on_kick, Deps deps);
  // Waits for the requests still running (their replies go nowhere once Run has returned),
  // then stops the proxy handler.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetIdentityHook(IdentityHook hook);
  void SetConnStateHook(ConnStateHook hook);

  // Connects and reconnects until ctx is cancelled (kErrCanceled) or the credential is
  // rejected (an error that zum::Is kErrCredentialRejected). Call once. Returns after the
  // connection's reader and heartbeat have ended; requests may still be running.
  zum::Error Run(const zum::Context& ctx);

  // Sends one frame on the current connection; "未连接" without one.
  zum::Status Write(const Frame& f);

  // Runs f under the client's mutex (the one every write holds), for state that must
  // change together with the connection, such as the proxy tables.
  template <class F>
  auto Locked(F&& f) {
    std::lock_guard lk(mu_);
    return f();
  }

  const std::string& URL() const { return url_; }

 private:
  zum::Status connect();
  zum::Status serve(const std::shared_ptr<sys::WebSocket>& ws, const zum::Context& done);
  void readLoop(std::shared_ptr<sys::WebSocket> ws, zum::Context done);
  void heartbeatLoop(zum::Context done);
  bool handleFrame(const Frame& f);
  void handleCapReq(const Frame& f);
  void answerCapReq(const Frame& f, const zum::Result<std::string>& result);
  void handleConnReq(const Frame& f);
  void answerConnReq(const Frame& f, bool ok, const std::string& refusal);
  void close();
  void notifyConnState(bool up);
  bool sleep(const zum::Context& ctx, std::chrono::milliseconds d);

  const std::string token_;
  const std::string url_;
  const KickHook on_kick_;
  Deps deps_;

  std::mutex mu_;  // conn_, the hooks; held for every frame write
  std::shared_ptr<sys::WebSocket> conn_;
  IdentityHook on_identity_;
  ConnStateHook on_conn_state_;

  std::atomic<int64_t> last_ping_{0};  // nanoseconds since 1970; 0 before the first ping

  zum::TaskGroup tasks_;  // "cap-req" and "conn-req" tasks
};

std::shared_ptr<Client> New(std::string token, KickHook on_kick, Deps deps = {});

}  // namespace tunnel

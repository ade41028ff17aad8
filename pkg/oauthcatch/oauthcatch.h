#pragma once
// The OAuth loopback catcher: while the tunnel runs it takes the browser's callback of a
// platform connector's authorisation on 127.0.0.1, hands the callback address to the platform
// with the device token, and shows the user whether that went through.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/taskgroup.h"
#include "pkg/sys/http.h"

namespace oauthcatch {

namespace internal {
struct Core;
}

inline constexpr int kDefaultPort = 38471;
inline constexpr const char* kCallbackPath = "/api/connectors/oauth/callback";
inline constexpr const char* kReportPath = "/api/connectors/oauth/device-callback";

// port when positive; else CONNECTOR_OAUTH_LOOPBACK_PORT (trimmed) when it is a decimal number
// from 1 to 65535; else kDefaultPort.
int PortFromEnv(int port);

using HttpClient = std::function<zum::Result<sys::HttpResponse>(const sys::HttpRequest&)>;
// Runs a task on a thread whose owner waits for it.
using Spawner = std::function<zum::Status(std::function<void()>)>;

class Server {
 public:
  int Port = 0;       // kDefaultPort when not positive
  std::string Base;   // scheme and platform host
  std::string Token;  // the device token
  HttpClient HTTP;    // the report's client; sys::HttpDo when empty (15 s limit either way)
  // Runs each report, so that a report in flight never holds up Stop. Empty: a task group of
  // the server's own, which its destructor waits for.
  Spawner Spawn;

  Server();
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 and serves in the background.
  zum::Status Start();
  // Closes the listener and every connection and returns at once; reports in flight finish on
  // their own and their answers are dropped. Stopping a stopped server does nothing.
  void Stop();
  // The port the listener holds; 0 without listener.
  int BoundPort() const;

 private:
  std::unique_ptr<zum::TaskGroup> own_;  // first: outlives the reports it runs
  std::unique_ptr<internal::Core> core_;
  std::thread io_;
};

}  // namespace oauthcatch

#pragma once
// The tunnel's proxies: file streams served by the file-system service on an in-memory
// connection, and TCP targets on loopback or in the allowed networks. One opened id forwards
// one HTTP request. The tunnel hands the "proxy-*" frames to a Hub and sends what it emits.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/taskgroup.h"
#include "pkg/fsserver/fsserver.h"
#include "pkg/memhttp/http.h"

namespace proxy {

using Json = nlohmann::json;

// A request body that its request no longer reads: the exchange is over, or the body was dropped.
inline const zum::Error kErrPipeClosed{"io: read/write on closed pipe", "proxy.pipe-closed"};

struct InFrame {
  std::string type;
  std::string id;
  Json payload;  // null when the frame has none
};

struct OutFrame {
  std::string type;
  std::string id;
  bool ok = false;
  std::string error;
  std::optional<nlohmann::ordered_json> payload;
  // The payload's JSON text, made ahead by the sender as tunnel::DumpJSON would; when set it
  // stands for payload, which is then empty.
  std::string payloadText;
};

// A transfer report for the console facade.
struct Progress {
  std::string id;
  std::string label;
  std::string direction;  // "down"
  int64_t current = 0;
  int64_t total = 0;  // not above 0: unknown
  bool done = false;
  bool failed = false;
};

struct Hooks {
  std::function<void(const OutFrame&)> send;  // one atomic frame write; errors are the tunnel's
  std::function<std::vector<std::string>()> allowNetworks;
  std::function<memhttp::Handler()> fsHandler;
  std::function<void(const std::string& line)> print;
  std::function<void(const Progress&)> progress;
  std::function<void(int64_t n)> addBytesUp;
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds requestTimeout{180000};
  std::chrono::milliseconds headerReadTimeout{10000};
  std::chrono::milliseconds progressEvery{200};
  // How task threads are made; empty: std::thread. Tests make it fail.
  zum::TaskGroup::Starter startThread;
};

// Hooks wired to the configuration's "allow" list and the file-system service serving with
// files; the tunnel adds send, print, progress and addBytesUp.
Hooks DefaultHooks(std::shared_ptr<fsserver::State> files);

// True for a literal IP address on loopback (IPv4-mapped loopback included) or inside one of
// the networks of allow (CIDR texts; entries that do not parse are skipped). Names are refused.
bool NetAllowed(const std::string& host, const std::vector<std::string>& allow);

class Hub {
 public:
  explicit Hub(Hooks hooks);
  ~Hub();  // Stop()
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Called by the tunnel's reader task for every "proxy-*" frame: "proxy-open" and
  // "proxy-http" start tasks of their own, the others are handled inline.
  void HandleFrame(const InFrame& f);
  // The tunnel connection dropped: request bodies fail with "connection_closed".
  void ConnectionLost();
  // Closes every stream and target and waits for the tasks, which send through the hooks.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace proxy

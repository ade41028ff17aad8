#pragma once
// Pieces of the proxies below the Hub.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "pkg/memhttp/client.h"
#include "pkg/memhttp/conn.h"
#include "pkg/proxy/proxy.h"

namespace proxy {

// The host a "proxy-open" names for a file stream, and the Host of its requests.
inline constexpr const char* kFsHost = "local.fs";

// A request body on its way from the tunnel to the request that reads it. Pieces wait in a
// queue of at most kWindow bytes, so the tunnel's reader goes on to the next frame while the
// request writes the last one; a writer facing a full queue waits.
class BodyPipe {
 public:
  static constexpr size_t kWindow = 1 << 20;
  zum::Status Write(std::string data);
  void End();                          // normal end of the body
  void Abort(const zum::Error& e);     // the reader fails with e
  void CloseRead(const zum::Error& e); // the request is done with the body; writers fail with e
  zum::Result<size_t> Read(char* buf, size_t n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t headAt_ = 0;   // bytes of queue_.front() already read
  size_t queued_ = 0;   // bytes waiting in queue_
  bool ended_ = false, readClosed_ = false;
  std::optional<zum::Error> abortErr_, readErr_;
};

// A TCP connection as a memhttp::Conn. Close may be called from any thread.
zum::Result<std::shared_ptr<memhttp::Conn>> DialTCP(const std::string& host, uint16_t port,
                                                    std::chrono::milliseconds timeout);

// "host:port", the host in square brackets when it holds ":".
std::string JoinHostPort(const std::string& host, int64_t port);

// Go's canonical header name: "content-type" -> "Content-Type".
std::string CanonicalHeaderName(std::string_view name);

// Lets other threads end a forwarded request, at its time limit or when the hub goes away:
// closing the connection in use wakes whatever the request waits for.
class ForwardControl {
 public:
  void Expire() { stop(true); }
  void Cancel() { stop(false); }
  // Makes conn the connection in use; false when the request was already ended.
  bool Use(std::shared_ptr<memhttp::Conn> conn);
  // Why the request was ended, in place of what its closed connection reported; "" while it runs.
  std::string Ended(bool readingBody);

 private:
  void stop(bool timeout);
  std::mutex mu_;
  std::shared_ptr<memhttp::Conn> conn_;
  bool timedOut_ = false, cancelled_ = false;
};

// One request forwarded to a file stream or a TCP target.
struct ForwardRequest {
  std::string method;
  std::string url;   // path and query
  std::string host;  // Host override; empty: the target's
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  BodyPipe* body = nullptr;
  // File stream: the one connection; TCP target: the target's address and allowed networks.
  std::shared_ptr<memhttp::Conn> fsConn;
  std::string tcpHost;
  int64_t tcpPort = 0;
  std::vector<std::string> allow;
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds timeout{180000};
  std::shared_ptr<ForwardControl> control;  // none: the request makes its own
};

class ForwardResponse {
 public:
  virtual ~ForwardResponse() = default;
  int status = 0;
  std::string statusText;  // "200 OK"
  memhttp::Headers headers;
  std::optional<int64_t> length;
  virtual zum::Result<size_t> Read(char* buf, size_t n) = 0;
};

struct ForwardError {
  bool build = false;  // the request could not be built
  zum::Error err;
};

std::expected<std::unique_ptr<ForwardResponse>, ForwardError> Forward(ForwardRequest req);

}  // namespace proxy

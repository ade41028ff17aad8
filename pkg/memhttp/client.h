#pragma once
// Sends one HTTP/1.1 request on a connection and reads its response as a stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/memhttp/conn.h"
#include "pkg/memhttp/http.h"

namespace memhttp {

using BodySource = std::function<zum::Result<size_t>(char* buf, size_t n)>;  // 0 = end

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query
  std::string host;
  Headers headers;
  // Sent with chunked transfer coding while the response is already being read; none: no body.
  BodySource body;
};

class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  int status = 0;
  std::string reason;
  Headers headers;
  std::optional<uint64_t> contentLength;
  // Reads the next body bytes; 0 at the end.
  virtual zum::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Writes req on conn (from a task of its own while the body lasts) and reads the response head.
// The connection belongs to the exchange until the response is destroyed.
zum::Result<std::unique_ptr<ClientResponse>> RoundTrip(const std::shared_ptr<Conn>& conn, ClientRequest req);

// Reads a whole response body into a string (tests and small replies).
zum::Result<std::string> ReadAll(ClientResponse& r);

}  // namespace memhttp

#pragma once
// A small HTTP/1.1 request/response model and a server that serves it on one in-memory
// connection. Beast stays inside this module.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/memhttp/conn.h"

namespace memhttp {

// Header lines in their order; names compare without regard to letter case.
class Headers {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Lines() const { return lines_; }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // percent-decoded path
  std::string rawQuery;  // after "?", undecoded
  Headers headers;
  // Reads the next bytes of the body; 0 at its end.
  std::function<zum::Result<size_t>(char* buf, size_t n)> readBody;
  // Cancelled once the connection is closed by either end: no reply can arrive any more.
  zum::Context done;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes, the header first with status 200 when not sent yet.
  virtual zum::Status Write(std::string_view data) = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

struct ServeOptions {
  std::chrono::milliseconds headerTimeout{10000};  // for reading a request's header lines
};

// Serves requests on conn until the peer closes it, a request asks to close, or an error;
// then closes conn. Blocks the calling thread.
void Serve(const std::shared_ptr<Conn>& conn, const Handler& handler, ServeOptions opts = {});

// Percent-decoding; "+" becomes a blank when plusIsSpace. Fails on a malformed escape.
zum::Result<std::string> Unescape(std::string_view s, bool plusIsSpace);

}  // namespace memhttp

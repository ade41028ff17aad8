#pragma once
// RawHttpServer: a one-thread HTTP server on 127.0.0.1 at a free port that answers each request
// with whatever bytes its handler sends, then closes the connection, so a test can send a cut
// body or a malformed reply as easily as a proper one.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class RawHttpServer {
 public:
  using Send = std::function<void(std::string_view bytes)>;
  // Called per request with its target (path and query) and a sender for the answer's bytes.
  using Handler = std::function<void(const std::string& target, const Send& send)>;

  // Called with each piece of a request's body as it arrives.
  using BodySink = std::function<void(std::string_view piece)>;

  // With a bodySink, bodies go to it and are not kept (Requests() holds them empty): for uploads
  // too large to hold in memory.
  explicit RawHttpServer(Handler handler, BodySink bodySink = {});
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:PORT" + path
  std::string URL(std::string_view path) const;
  // The targets of the requests so far, in order.
  std::vector<std::string> Targets() const;
  // The requests so far: the head (request line and header lines as sent) and the body that
  // its Content-Length announced.
  struct Request {
    std::string head, body;
  };
  std::vector<Request> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole reply: the status line, Content-Length, "Connection: close", extra header lines (each
// ending in CR LF) and the body.
std::string HttpReplyBytes(int status, std::string_view body, std::string_view extraHeaders = {});

}  // namespace testkit

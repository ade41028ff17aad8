/*
 * Runs a small blocking HTTP server for tests on a single thread. The constructor stores the
 * callbacks and then starts the loop, which takes one connection at a time: it reads the head,
 * then the announced body, records both and lets the handler write the reply. The recorded lists
 * are shared with the test's threads under a mutex, and the accessors return copies. Destruction
 * sets a stop flag, wakes the loop and joins the thread.
 */
#include "pkg/testkit/rawhttp.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

namespace testkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct RawHttpServer::Impl {
  static constexpr size_t kPiece = 1 << 20;
  Handler handler;
  BodySink bodySink;
  asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor listens as soon as it is built, so the
  // port is known and clients can connect before the thread runs. It uses io, which must stay
  // declared above it.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::vector<std::string> targets;
  std::vector<Request> requests;

  // The announced body piece by piece: what arrived with the head, then the rest from the socket.
  static void readBody(tcp::socket& s, asio::streambuf& buf, const std::string& head, const BodySink& take) {
    // Header names ignore case. Lowering keeps the length, so an offset found here also fits head.
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return;
    // 17 is the length of the searched text, CR LF and colon included. strtoull skips the blank
    // after it and stops at the line's end.
    const size_t want = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    // read_until may take in more than the head; these bytes are already off the socket and would
    // be lost if not passed on here.
    std::string early(asio::buffers_begin(buf.data()) + head.size(), asio::buffers_end(buf.data()));
    size_t got = early.size();
    if (got > 0) take(early);
    std::vector<char> piece(std::min<size_t>(want > got ? want - got : 0, kPiece));
    while (got < want) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(piece.data(), std::min(piece.size(), want - got)), ec);
      // A client that hangs up early leaves a shorter body, which is still recorded and answered.
      if (ec) return;
      take(std::string_view(piece.data(), n));
      got += n;
    }
  }

  void loop() {
    while (!stop) {
      boost::system::error_code ec;
      tcp::socket s(io);
      acceptor.accept(s, ec);
      // The destructor's own connection ends here, before it could be recorded as a request.
      if (ec || stop) return;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      std::string head = all.substr(0, all.find("\r\n\r\n") + 4);
      std::string body;
      readBody(s, buf, head, bodySink ? bodySink : [&body](std::string_view piece) { body.append(piece); });
      // "GET /a?b=1 HTTP/1.1" gives "/a?b=1": the text between the first two spaces.
      std::string target = head.substr(head.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      {
        // Recorded before the handler runs, so a test that has seen the reply also finds its
        // request in the lists.
        std::lock_guard lk(mu);
        targets.push_back(target);
        requests.push_back({head, body});
      }
      // The sender refers to the local socket, so it may be used only until the handler returns.
      // Write errors are dropped, as a client may leave early.
      handler(target, [&s](std::string_view bytes) {
        boost::system::error_code wec;
        asio::write(s, asio::buffer(bytes.data(), bytes.size()), wec);
      });
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }
};

RawHttpServer::RawHttpServer(Handler handler, BodySink bodySink) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->bodySink = std::move(bodySink);
  // Started last, since the loop uses the handler and the sink without a lock.
  impl_->thread = std::thread([this] { impl_->loop(); });
}

RawHttpServer::~RawHttpServer() {
  // A blocked accept() does not wake on close: connect once so the loop sees stop.
  impl_->stop = true;
  boost::system::error_code ec;
  tcp::socket poke(impl_->io);
  poke.connect(impl_->acceptor.local_endpoint(), ec);
  // Waits for a request still being handled; the loop uses impl_ until it returns.
  impl_->thread.join();
}

int RawHttpServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RawHttpServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

std::vector<std::string> RawHttpServer::Targets() const {
  std::lock_guard lk(impl_->mu);
  return impl_->targets;
}

std::vector<RawHttpServer::Request> RawHttpServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

// For 200 and "hi" with no extra headers: "HTTP/1.1 200 X", "Content-Length: 2", "Connection:
// close", an empty line, then "hi".
std::string HttpReplyBytes(int status, std::string_view body, std::string_view extraHeaders) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body);
}

}  // namespace testkit

/*
 * Sends one platform request to a TCP target or over a ready-made file-service connection and
 * returns the answer as a stream. Forward validates it, waits for the first piece of body, then
 * repeats dial, round trip and redirect decision until an answer becomes the reply. Body bytes
 * come through a BodyPipe that one thread fills while another drains it. ForwardControl holds the
 * current connection and closes it on timeout or cancellation, and errors take their reason from
 * it. The watchdog starts before the body is read and moves into the Response, so its limit covers
 * reading the answer too.
 */
#include <zlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "pkg/base/text.h"
#include "pkg/base/watchdog.h"
#include "pkg/proxy/internal.h"

namespace proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---- request body pipe ----

zum::Status BodyPipe::Write(std::string data) {
  // Blocks while the queue is full, so it must not run on the thread that reads. Once the reading
  // side has closed, it fails with the reason given to CloseRead.
  std::unique_lock lk(mu_);
  auto closedErr = [&] { return std::unexpected(readErr_.value_or(kErrPipeClosed)); };
  if (readClosed_) return closedErr();
  if (ended_ || abortErr_) return std::unexpected(kErrPipeClosed);
  // An empty piece succeeds without being queued; the end of the body is marked by End alone.
  if (data.empty()) return {};
  while (queued_ >= kWindow && !readClosed_) cv_.wait_for(lk, std::chrono::milliseconds(50));
  if (readClosed_) return closedErr();
  // Fullness is checked before adding, so the queue can pass kWindow by up to one piece. The
  // reader waits only on an empty queue, hence the wake-up just for the first piece.
  const bool wasEmpty = queued_ == 0;
  queued_ += data.size();
  queue_.push_back(std::move(data));
  if (wasEmpty) cv_.notify_all();
  return {};
}

// Bytes already queued are still delivered; Read reports the end after them.
void BodyPipe::End() {
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

// The first error stays. Read hands it out after the queued bytes, so what arrived before the
// break is not lost.
void BodyPipe::Abort(const zum::Error& e) {
  std::lock_guard lk(mu_);
  if (!abortErr_) abortErr_ = e;
  cv_.notify_all();
}

// Called from the reading side when it wants no more. It frees a blocked writer at once and takes
// precedence over queued data. The first reason stays: after "request timed out", a later
// kErrPipeClosed changes nothing.
void BodyPipe::CloseRead(const zum::Error& e) {
  std::lock_guard lk(mu_);
  if (!readClosed_) {
    readClosed_ = true;
    readErr_ = e;
  }
  cv_.notify_all();
}

// Checks in a fixed order: closed, data, abort, end. A result of 0 means the body is complete, so
// n must be greater than 0.
zum::Result<size_t> BodyPipe::Read(char* buf, size_t n) {
  std::unique_lock lk(mu_);
  while (!(queued_ > 0 || ended_ || abortErr_ || readClosed_)) cv_.wait_for(lk, std::chrono::milliseconds(50));
  if (readClosed_) return std::unexpected(kErrPipeClosed);
  if (queued_ > 0) {
    const size_t before = queued_;
    // Fills buf across pieces; headAt_ is how much of the front one is used up. With pieces of 5
    // and 10 bytes and n = 8 it takes 5, drops that piece, takes 3 of the next, and leaves headAt_
    // at 3 and queued_ at 7.
    size_t k = 0;
    while (k < n && !queue_.empty()) {
      const std::string& front = queue_.front();
      size_t take = std::min(n - k, front.size() - headAt_);
      std::copy_n(front.data() + headAt_, take, buf + k);
      k += take;
      headAt_ += take;
      if (headAt_ == front.size()) {
        queue_.pop_front();
        headAt_ = 0;
      }
    }
    queued_ -= k;
    // A writer waits only on a full queue: wake it once half is free, not for every read.
    if (before > kWindow / 2 && queued_ <= kWindow / 2) cv_.notify_all();
    return k;
  }
  if (abortErr_) return std::unexpected(*abortErr_);
  return size_t{0};
}

// ---- TCP ----

namespace {

// A blocking connection built on asynchronous operations: Read and Write each start one and drive
// the private context until it completes. The work guard keeps the context from stopping when it
// is idle between operations.
class TcpConn : public memhttp::Conn {
 public:
  TcpConn(std::unique_ptr<asio::io_context> io, tcp::socket s)
      : io_(std::move(io)), work_(asio::make_work_guard(*io_)), s_(std::move(s)) {}
  ~TcpConn() override { Close(); }
  zum::Result<size_t> Read(char* buf, size_t n) override {
    auto r = run([&](auto done) { s_.async_read_some(asio::buffer(buf, n), done); });
    // The peer's orderly close is the end of the stream, not an error.
    if (r.ec == asio::error::eof) return size_t{0};
    if (r.ec) return zum::Fail("read tcp: " + r.ec.message());
    return r.n;
  }
  zum::Status Write(std::string_view data) override {
    // One operation may take just part of the data, so it goes on with the remainder.
    while (!data.empty()) {
      auto r = run([&](auto done) { s_.async_write_some(asio::buffer(data.data(), data.size()), done); });
      if (r.ec) return zum::Fail("write tcp: " + r.ec.message());
      data.remove_prefix(r.n);
    }
    return {};
  }
  // Reads and writes are asynchronous underneath, so closing the socket here cancels one
  // waiting in another thread on every system (a shutdown alone does not wake a blocked
  // receive everywhere).
  void Close() override {
    // Repeated calls do nothing. Errors of the shutdown are ignored, as the peer may already be
    // gone; a cancelled operation completes in the thread that waits for it.
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_both, ec);
    s_.close(ec);
  }
  // No deadline of its own: the time limit ends a read by closing the connection through
  // ForwardControl.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}

 private:
  struct Outcome {
    boost::system::error_code ec;
    size_t n = 0;
  };
  // Starts one operation and runs the context until it completes. The reading and the
  // writing thread may both run it; either may complete the other's operation, hence the
  // short waits. Every use of the socket itself is under mu_.
  template <class Start>
  Outcome run(Start start) {
    // The handler writes to these two locals, so run must not return before done is set, not even
    // after Close.
    Outcome out;
    std::atomic<bool> done{false};
    {
      std::lock_guard lk(mu_);
      if (closed_) return {asio::error::operation_aborted, 0};
      start([&out, &done](const boost::system::error_code& ec, size_t n) {
        out.ec = ec;
        out.n = n;
        // The release pairs with the acquire below: when the other thread ran this handler, the
        // waiting one still sees ec and n complete.
        done.store(true, std::memory_order_release);
      });
    }
    while (!done.load(std::memory_order_acquire)) io_->run_one_for(std::chrono::milliseconds(10));
    return out;
  }

  // Declared first and so destroyed last: the guard and the socket both refer to the context.
  std::unique_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mu_;
  bool closed_ = false;
  tcp::socket s_;
};

}  // namespace

// An address with colons gets brackets: "::1" and 8080 give "[::1]:8080". The host must come
// without them.
std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

zum::Result<std::shared_ptr<memhttp::Conn>> DialTCP(const std::string& host, uint16_t port,
                                                    std::chrono::milliseconds timeout) {
  // The host has to be a literal IP address. Nothing is resolved here, so a name such as
  // "localhost" fails at make_address.
  std::string addr = JoinHostPort(host, port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return zum::Fail("dial tcp " + addr + ": " + ec.message());
  auto io = std::make_unique<asio::io_context>();
  tcp::socket s(*io);
  bool done = false;
  boost::system::error_code result;
  s.async_connect(tcp::endpoint(ip, port), [&](const boost::system::error_code& e) {
    done = true;
    result = e;
  });
  // Returns early once the connect has completed, as the context then has no work left.
  io->run_for(timeout);
  if (!done) {
    // The pending handler refers to locals of this function. Closing the socket cancels the
    // connect, and running the context lets the handler finish before they go away.
    s.close(ec);
    io->restart();
    io->run();
    return zum::Fail("dial tcp " + addr + ": i/o timeout");
  }
  if (result) return zum::Fail("dial tcp " + addr + ": connect: " + result.message());
  // Running out of work stopped the context. Without the restart the connection's first operation
  // would wait for ever, since a stopped context runs no handlers.
  io->restart();
  return std::shared_ptr<memhttp::Conn>(std::make_shared<TcpConn>(std::move(io), std::move(s)));
}

// ---- HTTP ----

std::string CanonicalHeaderName(std::string_view name) {
  // Capitalises the first letter and each one after a hyphen and lowers the rest: "x-request-ID"
  // becomes "X-Request-Id". A name with any character outside the token set is returned untouched.
  for (char ch : name) {
    bool token = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    else if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    upper = ch == '-';
  }
  return out;
}

namespace {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Accepts a path with an optional query. "/a%2" fails for lack of a second hex digit; bytes from
// 0x80 up pass.
bool validURL(std::string_view u) {
  if (u.empty() || u[0] != '/') return false;
  for (size_t i = 0; i < u.size(); i++) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters.
    unsigned char ch = static_cast<unsigned char>(u[i]);
    if (ch <= 0x20 || ch == 0x7f) return false;
    if (ch == '%') {
      auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
      if (i + 2 >= u.size() || !hex(u[i + 1]) || !hex(u[i + 2])) return false;
    }
  }
  return true;
}

// "Get", "Post": how the error of a request names its method.
std::string opName(std::string_view method) {
  std::string s = text::ToLowerASCII(method);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

bool equalFold(std::string_view a, std::string_view b) { return text::ToLowerASCII(a) == text::ToLowerASCII(b); }

// A port of a Location: 1 to 5 digits.
std::optional<int64_t> parsePort(const std::string& ps) {
  if (ps.empty() || ps.size() > 5 || ps.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // Five digits cannot overflow. 70000 still passes here; parseLocation refuses it in its range
  // check.
  return std::stoll(ps);
}

// Where a redirect points: scheme, host, port and target; nullopt when it cannot be followed.
struct Location {
  // Without brackets, also for IPv6.
  std::string host;
  int64_t port = 80;
  std::string target;
};

std::optional<Location> parseLocation(const std::string& loc, const Location& cur) {
  if (loc.starts_with("//")) return parseLocation("http:" + loc, cur);
  if (!loc.empty() && loc[0] == '/') return Location{cur.host, cur.port, loc};
  if (!equalFold(loc.substr(0, 7), "http://")) {
    if (loc.find("://") != std::string::npos || loc.find(':') != std::string::npos) return std::nullopt;
    // A relative reference: beside the current path.
    std::string base = cur.target.substr(0, cur.target.find('?'));
    // From "/a/b?x=1" this keeps "/a/", so "c" leads to "/a/c".
    base = base.substr(0, base.rfind('/') + 1);
    return Location{cur.host, cur.port, base + loc};
  }
  std::string rest = loc.substr(7);
  size_t slash = rest.find_first_of("/?#");
  std::string hostport = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (target[0] != '/') target = "/" + target;
  // The fragment is for the browser and is not sent.
  if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  Location l;
  l.target = target;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return std::nullopt;
    l.host = hostport.substr(1, close - 1);
    std::string after = hostport.substr(close + 1);
    if (!after.empty()) {
      auto p = after[0] == ':' ? parsePort(after.substr(1)) : std::nullopt;
      if (!p) return std::nullopt;
      l.port = *p;
    }
  } else {
    size_t colon = hostport.rfind(':');
    l.host = hostport.substr(0, colon);
    if (colon != std::string::npos) {
      auto p = parsePort(hostport.substr(colon + 1));
      if (!p) return std::nullopt;
      l.port = *p;
    }
  }
  if (l.port < 1 || l.port > 65535) return std::nullopt;
  return l;
}

// Unpacks a gzip body piece by piece. It has to stay at its address, as zlib's state points back
// to zs_ and the input pointer leads into in_.
class Inflater {
 public:
  Inflater() {
    zs_ = {};
    // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer.
    ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  // Decompresses from src into out; 0 at the end of the gzip stream.
  zum::Result<size_t> Read(memhttp::ClientResponse& src, char* out, size_t n) {
    if (!ok_) return zum::Fail("gzip: cannot start the decompressor");
    if (finished_) return size_t{0};
    // Goes on until there is output, since a return of 0 would be taken for the end; a gzip header
    // alone, for example, yields no bytes.
    for (;;) {
      if (zs_.avail_in == 0 && !srcEnd_) {
        auto got = src.Read(in_, sizeof in_);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) srcEnd_ = true;
        zs_.next_in = reinterpret_cast<Bytef*>(in_);
        zs_.avail_in = static_cast<uInt>(*got);
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      // zlib counts in uInt, so a larger buffer is capped; produced is worked out from the same
      // cap.
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1 << 30));
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t produced = std::min<size_t>(n, 1 << 30) - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        // Whatever follows the gzip stream is ignored, and later reads return 0.
        finished_ = true;
        return produced;
      }
      // Z_BUF_ERROR means that no progress was possible yet, which more input cures.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return zum::Fail(std::string("gzip: invalid data: ") + (zs_.msg ? zs_.msg : "corrupt"));
      if (produced > 0) return produced;
      // The source ended before the gzip trailer: a truncated body must fail and not pass for a
      // short one.
      if (srcEnd_ && zs_.avail_in == 0) return zum::Fail("unexpected EOF");
    }
  }

 private:
  z_stream zs_;
  bool ok_ = false, finished_ = false, srcEnd_ = false;
  char in_[32 * 1024];
};

// The reply's body stream, which keeps the connection, the control and the watchdog for as long as
// it is read. body_ is not owned and must outlive it.
class Response : public ForwardResponse {
 public:
  Response(std::unique_ptr<memhttp::ClientResponse> r, bool gunzip, std::shared_ptr<ForwardControl> control,
           std::unique_ptr<zum::Watchdog> dog, BodyPipe* body)
      : r_(std::move(r)), control_(std::move(control)), dog_(std::move(dog)), body_(body) {
    if (gunzip) inflater_ = std::make_unique<Inflater>();
  }
  ~Response() override {
    dog_.reset();
    // The exchange is over: a request body still being sent must not hold up its end, also
    // when the platform sends no more of it after seeing the answer.
    if (body_) body_->CloseRead(kErrPipeClosed);
    r_.reset();
  }
  zum::Result<size_t> Read(char* buf, size_t n) override {
    auto got = inflater_ ? inflater_->Read(*r_, buf, n) : r_->Read(buf, n);
    if (!got) {
      // A timeout or cancellation closes the connection, which shows here as some read error; the
      // reason for it is reported instead.
      if (auto why = control_->Ended(true); !why.empty()) return zum::Fail(why);
    }
    return got;
  }

 private:
  std::unique_ptr<memhttp::ClientResponse> r_;
  std::shared_ptr<ForwardControl> control_;
  std::unique_ptr<zum::Watchdog> dog_;
  BodyPipe* body_;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace

// Checked and stored under the lock that stop takes: either stop finds this connection and closes
// it, or Use returns false. No connection slips in between. Each hop replaces the one before.
bool ForwardControl::Use(std::shared_ptr<memhttp::Conn> conn) {
  std::lock_guard lk(mu_);
  if (timedOut_ || cancelled_) return false;
  conn_ = std::move(conn);
  return true;
}

std::string ForwardControl::Ended(bool readingBody) {
  std::lock_guard lk(mu_);
  if (timedOut_) {
    return readingBody ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                       : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  }
  return cancelled_ ? "context canceled" : "";
}

// The first ending wins, so a cancellation after a timeout does not change the reason.
void ForwardControl::stop(bool timeout) {
  std::shared_ptr<memhttp::Conn> c;
  {
    std::lock_guard lk(mu_);
    if (timedOut_ || cancelled_) return;
    (timeout ? timedOut_ : cancelled_) = true;
    // The copy keeps the connection alive while it is closed outside the lock.
    c = conn_;
  }
  if (c) c->Close();
}

namespace {

using Outcome = std::expected<std::unique_ptr<ForwardResponse>, ForwardError>;

// Why a request the platform sent cannot go out as it is; none when it can.
std::optional<std::string> invalidRequest(const ForwardRequest& req, const std::string& fullURL) {
  // Method and URL form the request line, so a space or line break in either could change its
  // meaning.
  if (!isToken(req.method)) return "net/http: invalid method " + text::Quote(req.method);
  if (!validURL(req.url)) return "parse " + text::Quote(fullURL) + ": invalid URL";
  // Header names and values travel into the request as they are: a line break in a value
  // would let the platform add lines of its own to a request toward a loopback service.
  for (auto& [name, values] : req.headers) {
    if (!isToken(name)) return "net/http: invalid header field name " + text::Quote(name);
    for (auto& v : values)
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return "net/http: invalid header field value for " + text::Quote(name);
  }
  for (unsigned char ch : req.host)
    if (ch <= 0x20 || ch == 0x7f) return "http: invalid Host header";
  return std::nullopt;
}

// One forwarded request: validated, then sent hop by hop, to the target and on through its
// redirects, until an answer becomes the reply.
class Exchange {
 public:
  // The other initialisers read req_ and fs_, so those must stay declared first. A request without
  // a control gets one of its own, which spares every later step a null check.
  explicit Exchange(ForwardRequest req)
      : req_(std::move(req)),
        fs_(req_.fsConn != nullptr),
        cur_{fs_ ? kFsHost : req_.tcpHost, fs_ ? 80 : req_.tcpPort, req_.url},
        method_(req_.method),
        control_(req_.control ? req_.control : std::make_shared<ForwardControl>()),
        body_(req_.body) {}

  Outcome Run() {
    std::string fullURL = "http://" + targetHost() + req_.url;
    // The true marks a request refused before anything was sent; errors from sendErr carry false.
    if (auto why = invalidRequest(req_, fullURL)) return std::unexpected(ForwardError{true, zum::Error{std::move(*why), {}}});
    op_ = opName(method_) + " " + text::Quote(fullURL);
    dog_ = std::make_unique<zum::Watchdog>(req_.timeout, [control = control_, body = body_] {
      // Expire comes first: closing the pipe wakes readFirstPiece, which then asks the control for
      // the reason and must find the timeout there.
      control->Expire();
      if (body) body->CloseRead(zum::Error{"request timed out", {}});
    });
    if (auto e = readFirstPiece()) return std::unexpected(std::move(*e));
    for (int redirects = 0;; redirects++) {
      auto res = hop(redirects);
      if (!res) return std::unexpected(std::move(res.error()));
      auto next = redirectTarget(**res);
      if (!next) return makeReply(std::move(*res));
      // At most ten requests go out: nine redirects are followed, and one more in the tenth answer
      // is an error.
      if (redirects + 1 >= 10) return std::unexpected(sendErr(zum::Error{"stopped after 10 redirects", {}}));
      follow((*res)->status, *next);
    }
  }

 private:
  // The error of a step, named after the request.
  ForwardError sendErr(const zum::Error& e) const { return ForwardError{false, zum::Error{op_ + ": " + e.message, e.kind}}; }
  // The error of a step that failed because the request was ended from outside.
  std::optional<ForwardError> endedErr() const {
    if (auto why = control_->Ended(false); !why.empty()) return sendErr(zum::Error{why, {}});
    return std::nullopt;
  }
  // When the request was ended from outside, that reason replaces the error it caused in the step.
  ForwardError stepErr(const zum::Error& e) const { return endedErr().value_or(sendErr(e)); }

  std::string targetHost() const { return fs_ ? kFsHost : JoinHostPort(req_.tcpHost, req_.tcpPort); }
  std::string hostHeader(int redirects) const {
    if (!req_.host.empty()) return req_.host;
    return redirects == 0 ? targetHost() : JoinHostPort(cur_.host, cur_.port);
  }

  // A body that ends without data is left out; otherwise it goes in chunks, this piece first.
  std::optional<ForwardError> readFirstPiece() {
    // Waits for data or the end of the body before anything is dialled, because headers and
    // redirect handling depend on whether there is a body.
    if (!body_) return std::nullopt;
    first_.resize(32 * 1024);
    auto n = body_->Read(first_.data(), first_.size());
    if (!n) return stepErr(n.error());
    first_.resize(*n);
    sendBody_ = *n > 0;
    return std::nullopt;
  }

  // Sends one hop to cur_ and reads the head of its answer.
  std::expected<std::unique_ptr<memhttp::ClientResponse>, ForwardError> hop(int redirects) {
    memhttp::ClientRequest cr = buildHop(redirects);
    std::shared_ptr<memhttp::Conn> conn = req_.fsConn;
    if (!fs_) {
      // The control does not know the connection yet and cannot cut the dial short; dialTimeout
      // bounds it. An ending that came meanwhile is noticed by Use.
      auto d = DialTCP(cur_.host, static_cast<uint16_t>(cur_.port), req_.dialTimeout);
      if (!d) return std::unexpected(sendErr(d.error()));
      conn = *d;
    }
    if (!control_->Use(conn)) {
      // The file-service connection came with the request and is left alone; a dialled one belongs
      // to this hop.
      if (!fs_) conn->Close();
      return std::unexpected(*endedErr());  // refused only once ended
    }
    auto res = memhttp::RoundTrip(conn, std::move(cr));
    if (!res) return std::unexpected(stepErr(res.error()));
    return std::move(*res);
  }

  memhttp::ClientRequest buildHop(int redirects) {
    memhttp::ClientRequest cr;
    cr.method = method_;
    cr.target = cur_.target;
    cr.host = hostHeader(redirects);
    bool hasAE = false, hasRange = false;
    for (auto& [name, values] : req_.headers) {
      // These describe one hop and are set anew: Host through cr.host, Connection as close, and
      // the length or chunking from the body that is really sent.
      if (equalFold(name, "Host") || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
          equalFold(name, "Connection"))
        continue;
      if (redirects > 0 && (equalFold(name, "Authorization") || equalFold(name, "Cookie")) &&
          !(cur_.host == req_.tcpHost && cur_.port == req_.tcpPort))
        continue;
      if (equalFold(name, "Accept-Encoding")) hasAE = true;
      if (equalFold(name, "Range")) hasRange = true;
      for (auto& v : values) cr.headers.Add(name, v);
    }
    if (!cr.headers.Has("User-Agent")) cr.headers.Set("User-Agent", "zum-desktop");
    cr.headers.Set("Connection", "close");
    // Compression is asked for only when the sender expressed no wish of its own. With Range it
    // would change which bytes the range selects, and HEAD has no body to compress.
    askedGzip_ = !hasAE && !hasRange && method_ != "HEAD";
    if (askedGzip_) cr.headers.Set("Accept-Encoding", "gzip");
    if (sendBody_) {
      // Shared, so that copies of the callback agree on whether the first piece has gone out.
      auto sentFirst = std::make_shared<bool>(false);
      cr.body = [body = body_, sentFirst, firstPiece = first_](char* b, size_t n) -> zum::Result<size_t> {
        if (!*sentFirst) {
          *sentFirst = true;
          std::copy(firstPiece.begin(), firstPiece.end(), b);
          (void)n;
          return firstPiece.size();
        }
        return body->Read(b, n);
      };
    } else if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
      // States outright that the body is empty, for methods where a server expects one.
      cr.headers.Set("Content-Length", "0");
    }
    return cr;
  }

  // Where a redirecting answer sends the request next; none when the answer is the reply.
  std::optional<Location> redirectTarget(const memhttp::ClientResponse& res) const {
    int st = res.status;
    std::string loc = res.headers.Get("Location");
    // A 307 or 308 repeats the request with its body; a body already streamed cannot be sent
    // again, so then the redirect itself is the answer.
    bool redirect = (st == 301 || st == 302 || st == 303 || ((st == 307 || st == 308) && !sendBody_)) && !loc.empty();
    // Answers over the file-service connection are passed on as they are, redirects included.
    if (!redirect || fs_) return std::nullopt;
    auto next = parseLocation(loc, cur_);
    // Each new host must pass the allowed networks. If it does not, or cannot be parsed, the
    // platform gets the redirect answer itself.
    if (next && !NetAllowed(next->host, req_.allow)) return std::nullopt;
    return next;
  }

  void follow(int status, const Location& next) {
    // After 301, 302 or 303 a POST goes on as GET without its body, while HEAD stays HEAD. 307 and
    // 308 keep the method and get here only without a body.
    if (status != 307 && status != 308) {
      if (method_ != "GET" && method_ != "HEAD") method_ = "GET";
      // The body is dropped; the platform's further body frames find the pipe closed.
      if (sendBody_) body_->CloseRead(kErrPipeClosed);
      sendBody_ = false;
    }
    cur_ = next;
    // Later errors name the hop that failed, not the first address.
    op_ = opName(method_) + " " + text::Quote("http://" + JoinHostPort(cur_.host, cur_.port) + cur_.target);
  }

  std::unique_ptr<ForwardResponse> makeReply(std::unique_ptr<memhttp::ClientResponse> res) {
    // Stays valid after the move below, since the Response then owns the object.
    memhttp::ClientResponse* src = res.get();
    // Unpacked only if this code asked for gzip; a sender that named its own encodings gets the
    // bytes as they came.
    bool gunzip = askedGzip_ && equalFold(src->headers.Get("Content-Encoding"), "gzip");
    auto r = std::make_unique<Response>(std::move(res), gunzip, control_, std::move(dog_), body_);
    r->status = src->status;
    r->statusText = std::to_string(src->status) + " " + src->reason;
    for (auto& [k, v] : src->headers.Lines()) {
      if (equalFold(k, "Transfer-Encoding")) continue;
      // Both describe the compressed bytes and would be wrong for the unpacked ones.
      if (gunzip && (equalFold(k, "Content-Encoding") || equalFold(k, "Content-Length"))) continue;
      r->headers.Add(CanonicalHeaderName(k), v);
    }
    // The unpacked size is not known in advance, so length stays unset then.
    if (!gunzip && src->contentLength) r->length = static_cast<int64_t>(*src->contentLength);
    return r;
  }

  ForwardRequest req_;
  const bool fs_;
  Location cur_;
  std::string method_;
  std::string op_;  // how errors name the request: "Get \"http://...\""
  std::shared_ptr<ForwardControl> control_;
  // Not owned; the watchdog and the Response use the same pointer.
  BodyPipe* body_;
  std::unique_ptr<zum::Watchdog> dog_;
  std::string first_;  // the body's first piece
  bool sendBody_ = false;
  bool askedGzip_ = false;
};

}  // namespace

// Blocks until the head of the final answer is there; its body is then read through the returned
// response.
Outcome Forward(ForwardRequest req) { return Exchange(std::move(req)).Run(); }

}  // namespace proxy

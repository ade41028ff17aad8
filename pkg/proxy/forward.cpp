#include <zlib.h>

#include <boost/asio/connect.hpp>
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

zum::Status BodyPipe::Write(std::string_view data) {
  std::unique_lock lk(mu_);
  if (readClosed_) return zum::Fail(readErr_ ? readErr_->message : "io: read/write on closed pipe");
  if (ended_ || abortErr_) return zum::Fail("io: read/write on closed pipe");
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lk, [&] { return pending_.empty() || readClosed_; });
  if (!pending_.empty()) {
    pending_ = {};
    return zum::Fail(readErr_ ? readErr_->message : "io: read/write on closed pipe");
  }
  return {};
}

void BodyPipe::End() {
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

void BodyPipe::Abort(const zum::Error& e) {
  std::lock_guard lk(mu_);
  if (!abortErr_) abortErr_ = e;
  cv_.notify_all();
}

void BodyPipe::CloseRead(const zum::Error& e) {
  std::lock_guard lk(mu_);
  if (!readClosed_) {
    readClosed_ = true;
    readErr_ = e;
  }
  cv_.notify_all();
}

zum::Result<size_t> BodyPipe::Read(char* buf, size_t n) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !pending_.empty() || ended_ || abortErr_ || readClosed_; });
  if (readClosed_) return zum::Fail("io: read/write on closed pipe");
  if (!pending_.empty()) {
    size_t k = std::min(n, pending_.size());
    std::copy(pending_.data(), pending_.data() + k, buf);
    pending_.remove_prefix(k);
    if (pending_.empty()) cv_.notify_all();
    return k;
  }
  if (abortErr_) return std::unexpected(*abortErr_);
  return size_t{0};
}

// ---- TCP ----

namespace {

class TcpConn : public memhttp::Conn {
 public:
  TcpConn(std::unique_ptr<asio::io_context> io, tcp::socket s) : io_(std::move(io)), s_(std::move(s)) {}
  ~TcpConn() override {
    boost::system::error_code ec;
    s_.close(ec);
  }
  zum::Result<size_t> Read(char* buf, size_t n) override {
    boost::system::error_code ec;
    size_t got = s_.read_some(asio::buffer(buf, n), ec);
    if (ec == asio::error::eof) return size_t{0};
    if (ec) return zum::Fail("read tcp: " + ec.message());
    return got;
  }
  zum::Status Write(std::string_view data) override {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(data.data(), data.size()), ec);
    if (ec) return zum::Fail("write tcp: " + ec.message());
    return {};
  }
  void Close() override {
    // Shutting down wakes a read or write blocked in another thread; the socket is closed
    // when the last owner lets go.
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_both, ec);
  }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}

 private:
  std::unique_ptr<asio::io_context> io_;
  tcp::socket s_;
};

}  // namespace

std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

zum::Result<std::shared_ptr<memhttp::Conn>> DialTCP(const std::string& host, uint16_t port,
                                                    std::chrono::milliseconds timeout) {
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
  io->run_for(timeout);
  if (!done) {
    s.close(ec);
    io->restart();
    io->run();
    return zum::Fail("dial tcp " + addr + ": i/o timeout");
  }
  if (result) return zum::Fail("dial tcp " + addr + ": connect: " + result.message());
  io->restart();
  return std::shared_ptr<memhttp::Conn>(std::make_shared<TcpConn>(std::move(io), std::move(s)));
}

// ---- HTTP ----

std::string CanonicalHeaderName(std::string_view name) {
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

bool validURL(std::string_view u) {
  if (u.empty() || u[0] != '/') return false;
  for (size_t i = 0; i < u.size(); i++) {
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

// Where a redirect points: scheme, host, port and target; nullopt when it cannot be followed.
struct Location {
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
    base = base.substr(0, base.rfind('/') + 1);
    return Location{cur.host, cur.port, base + loc};
  }
  std::string rest = loc.substr(7);
  size_t slash = rest.find_first_of("/?#");
  std::string hostport = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (target[0] != '/') target = "/" + target;
  if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  Location l;
  l.target = target;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return std::nullopt;
    l.host = hostport.substr(1, close - 1);
    std::string after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      auto p = std::stoll("0" + after.substr(1));
      l.port = p;
    }
  } else {
    size_t colon = hostport.rfind(':');
    l.host = hostport.substr(0, colon);
    if (colon != std::string::npos) {
      std::string ps = hostport.substr(colon + 1);
      if (ps.empty() || ps.size() > 5 || ps.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      l.port = std::stoll(ps);
    }
  }
  if (l.port < 1 || l.port > 65535) return std::nullopt;
  return l;
}

class Inflater {
 public:
  Inflater() {
    zs_ = {};
    ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  // Decompresses from src into out; 0 at the end of the gzip stream.
  zum::Result<size_t> Read(memhttp::ClientResponse& src, char* out, size_t n) {
    if (!ok_) return zum::Fail("gzip: cannot start the decompressor");
    if (finished_) return size_t{0};
    for (;;) {
      if (zs_.avail_in == 0 && !srcEnd_) {
        auto got = src.Read(in_, sizeof in_);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) srcEnd_ = true;
        zs_.next_in = reinterpret_cast<Bytef*>(in_);
        zs_.avail_in = static_cast<uInt>(*got);
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1 << 30));
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t produced = std::min<size_t>(n, 1 << 30) - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        finished_ = true;
        return produced;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return zum::Fail(std::string("gzip: invalid data: ") + (zs_.msg ? zs_.msg : "corrupt"));
      if (produced > 0) return produced;
      if (srcEnd_ && zs_.avail_in == 0) return zum::Fail("unexpected EOF");
    }
  }

 private:
  z_stream zs_;
  bool ok_ = false, finished_ = false, srcEnd_ = false;
  char in_[32 * 1024];
};

struct Shared {
  std::mutex mu;
  std::shared_ptr<memhttp::Conn> conn;  // the connection in use
  bool timedOut = false;
};

class Response : public ForwardResponse {
 public:
  Response(std::unique_ptr<memhttp::ClientResponse> r, bool gunzip, std::shared_ptr<Shared> sh,
           std::unique_ptr<zum::Watchdog> dog, std::string op)
      : r_(std::move(r)), sh_(std::move(sh)), dog_(std::move(dog)), op_(std::move(op)) {
    if (gunzip) inflater_ = std::make_unique<Inflater>();
  }
  ~Response() override {
    dog_.reset();
    r_.reset();
  }
  zum::Result<size_t> Read(char* buf, size_t n) override {
    auto got = inflater_ ? inflater_->Read(*r_, buf, n) : r_->Read(buf, n);
    if (!got) {
      std::lock_guard lk(sh_->mu);
      if (sh_->timedOut) return zum::Fail("context deadline exceeded (Client.Timeout or context cancellation while reading body)");
    }
    return got;
  }

 private:
  std::unique_ptr<memhttp::ClientResponse> r_;
  std::shared_ptr<Shared> sh_;
  std::unique_ptr<zum::Watchdog> dog_;
  std::string op_;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace

std::expected<std::unique_ptr<ForwardResponse>, ForwardError> Forward(ForwardRequest req) {
  auto buildErr = [](std::string msg) { return std::unexpected(ForwardError{true, zum::Error{std::move(msg), {}}}); };
  bool fs = req.fsConn != nullptr;
  Location cur{fs ? "local.fs" : req.tcpHost, fs ? 80 : req.tcpPort, req.url};
  std::string hostHeader = fs ? "local.fs" : JoinHostPort(req.tcpHost, req.tcpPort);
  std::string fullURL = "http://" + hostHeader + req.url;
  if (!isToken(req.method)) return buildErr("net/http: invalid method " + text::Quote(req.method));
  if (!validURL(req.url)) return buildErr("parse " + text::Quote(fullURL) + ": invalid URL");
  // Header names and values travel into the request as they are: a line break in a value
  // would let the platform add lines of its own to a request toward a loopback service.
  for (auto& [name, values] : req.headers) {
    if (!isToken(name)) return buildErr("net/http: invalid header field name " + text::Quote(name));
    for (auto& v : values)
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return buildErr("net/http: invalid header field value for " + text::Quote(name));
  }

  for (unsigned char ch : req.host)
    if (ch <= 0x20 || ch == 0x7f) return buildErr("http: invalid Host header");

  std::string op = opName(req.method) + " " + text::Quote(fullURL);
  auto sendErr = [&](const zum::Error& e) { return std::unexpected(ForwardError{false, zum::Error{op + ": " + e.message, e.kind}}); };

  auto sh = std::make_shared<Shared>();
  BodyPipe* body = req.body;
  auto dog = std::make_unique<zum::Watchdog>(req.timeout, [sh, body] {
    std::shared_ptr<memhttp::Conn> c;
    {
      std::lock_guard lk(sh->mu);
      sh->timedOut = true;
      c = sh->conn;
    }
    if (c) c->Close();
    if (body) body->CloseRead(zum::Error{"request timed out", {}});
  });
  auto timeoutErr = [&] {
    return sendErr(zum::Error{"context deadline exceeded (Client.Timeout exceeded while awaiting headers)", {}});
  };

  // A body that ends without data is left out; otherwise it goes in chunks.
  std::string first;
  bool hasBody = false;
  if (body) {
    first.resize(32 * 1024);
    auto n = body->Read(first.data(), first.size());
    if (!n) {
      std::lock_guard lk(sh->mu);
      if (sh->timedOut) return timeoutErr();
      return sendErr(n.error());
    }
    first.resize(*n);
    hasBody = *n > 0;
  }

  bool askedGzip = false;
  std::string method = req.method;
  bool sendBody = hasBody;
  for (int redirects = 0;; redirects++) {
    memhttp::ClientRequest cr;
    cr.method = method;
    cr.target = cur.target;
    cr.host = req.host.empty() ? (redirects == 0 ? hostHeader : JoinHostPort(cur.host, cur.port)) : req.host;
    bool hasAE = false, hasRange = false;
    for (auto& [name, values] : req.headers) {
      if (equalFold(name, "Host") || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
          equalFold(name, "Connection"))
        continue;
      if (redirects > 0 && (equalFold(name, "Authorization") || equalFold(name, "Cookie")) &&
          !(cur.host == req.tcpHost && cur.port == req.tcpPort))
        continue;
      if (equalFold(name, "Accept-Encoding")) hasAE = true;
      if (equalFold(name, "Range")) hasRange = true;
      for (auto& v : values) cr.headers.Add(name, v);
    }
    if (!cr.headers.Has("User-Agent")) cr.headers.Set("User-Agent", "zum-desktop");
    cr.headers.Set("Connection", "close");
    askedGzip = !hasAE && !hasRange && method != "HEAD";
    if (askedGzip) cr.headers.Set("Accept-Encoding", "gzip");
    if (sendBody) {
      auto sentFirst = std::make_shared<bool>(false);
      cr.body = [body, sentFirst, firstPiece = first](char* b, size_t n) -> zum::Result<size_t> {
        if (!*sentFirst) {
          *sentFirst = true;
          std::copy(firstPiece.begin(), firstPiece.end(), b);
          (void)n;
          return firstPiece.size();
        }
        return body->Read(b, n);
      };
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      cr.headers.Set("Content-Length", "0");
    }

    std::shared_ptr<memhttp::Conn> conn;
    if (fs) {
      conn = req.fsConn;
    } else {
      auto d = DialTCP(cur.host, static_cast<uint16_t>(cur.port), req.dialTimeout);
      if (!d) return sendErr(d.error());
      conn = *d;
    }
    {
      std::lock_guard lk(sh->mu);
      if (sh->timedOut) return timeoutErr();
      sh->conn = conn;
    }
    auto res = memhttp::RoundTrip(conn, std::move(cr));
    if (!res) {
      std::lock_guard lk(sh->mu);
      if (sh->timedOut) return timeoutErr();
      return sendErr(res.error());
    }
    int st = (*res)->status;
    std::string loc = (*res)->headers.Get("Location");
    bool redirect = (st == 301 || st == 302 || st == 303) && !loc.empty();
    std::optional<Location> next;
    if (redirect && !fs) {
      next = parseLocation(loc, cur);
      if (next && !NetAllowed(next->host, req.allow)) next.reset();
    }
    if (next) {
      if (redirects + 1 >= 10) return sendErr(zum::Error{"stopped after 10 redirects", {}});
      if (method != "GET" && method != "HEAD") method = "GET";
      sendBody = false;
      cur = *next;
      fullURL = "http://" + JoinHostPort(cur.host, cur.port) + cur.target;
      op = opName(method) + " " + text::Quote(fullURL);
      continue;
    }
    memhttp::ClientResponse* src = res->get();
    bool gunzip = askedGzip && equalFold(src->headers.Get("Content-Encoding"), "gzip");
    auto r = std::make_unique<Response>(std::move(*res), gunzip, sh, std::move(dog), op);
    r->status = st;
    r->statusText = std::to_string(st) + " " + src->reason;
    for (auto& [k, v] : src->headers.Lines()) {
      if (equalFold(k, "Transfer-Encoding")) continue;
      if (gunzip && (equalFold(k, "Content-Encoding") || equalFold(k, "Content-Length"))) continue;
      r->headers.Add(CanonicalHeaderName(k), v);
    }
    if (!gunzip && src->contentLength) r->length = static_cast<int64_t>(*src->contentLength);
    return r;
  }
}

}  // namespace proxy

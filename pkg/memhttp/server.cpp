/*
 * Serves HTTP/1.1 requests one after another on a Conn, using Beast to parse and serialize. For
 * each request, Serve reads the header, fills a Request whose body is pulled on demand from the
 * connection, and runs the handler with a Writer. The Writer holds back small bodies to learn
 * their length and switches to chunks when they grow too large. After the handler, Serve finishes
 * the reply and drains the unread body, in that order, before it reads the next header. The read
 * buffer is shared by all requests of a connection, as it may already contain the start of the
 * next one.
 */
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <limits>

#include "pkg/base/text.h"
#include "pkg/memhttp/beast_stream.h"
#include "pkg/memhttp/http.h"

namespace http = boost::beast::http;

namespace memhttp {

namespace {

// Folds only ASCII letters and ignores the locale, so "X-Path" equals "x-path" and other bytes
// must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes read from the connection at a time.
constexpr size_t kReadRoom = 64 * 1024;

// Holds up to this many body bytes before the header goes out, so that a small reply
// gets a Content-Length instead of chunks.
constexpr size_t kHoldBack = 2048;

// Builds one reply. Until sent_ is set, body bytes collect in held_ and headers can still change;
// sendHeader then copies status and headers into res_ for good. After a failed write, failed_
// makes later writes return the same error.
class Writer : public ResponseWriter {
 public:
  Writer(detail::BeastConn& s, bool isHead) : s_(s), isHead_(isHead) {}

  Headers& Header() override { return h_; }

  // Only records the status, the first one winning. The status line leaves with the headers, once
  // the hold-back overflows or Finish runs.
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
  }

  zum::Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (failed_) return zum::Fail(failText_);
    if (!sent_) {
      // A large first write goes out as it is: copying megabytes into held_ only to send them
      // at once cost more than the rest of a file read.
      if (held_.empty() && data.size() > kHoldBack) {
        auto st = sendHeader(false);
        if (!st) return st;
        return sendBody(data);
      }
      held_.append(data);
      if (held_.size() <= kHoldBack) return {};
      // The total is past 2048 and more may follow, so the length is unknown: the header goes
      // first, then everything held.
      auto st = sendHeader(false);
      if (!st) return st;
      std::string held = std::move(held_);
      held_.clear();
      return sendBody(held);
    }
    return sendBody(data);
  }

  // Ends the reply; false when the connection is no longer usable.
  bool Finish() {
    // A handler that wrote nothing still yields a complete reply: status 200 with a length of 0.
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    if (!sent_) {
      if (!sendHeader(true)) return false;
      if (!held_.empty() && !sendBody(held_)) return false;
    }
    // Setting more to false with no data makes the serializer write the final zero-length chunk;
    // without it the client would keep waiting for more body.
    if (res_.chunked() && !isHead_) {
      res_.body().data = nullptr;
      res_.body().size = 0;
      res_.body().more = false;
      boost::beast::error_code ec;
      http::write(s_, *sr_, ec);
      if (ec) return false;
    }
    return !failed_;
  }

  bool ClosesConnection() const { return closeAfter_; }

 private:
  zum::Status sendHeader(bool complete) {
    // Set before the write, so a header that failed halfway is not sent a second time.
    sent_ = true;
    res_.version(11);
    res_.result(static_cast<unsigned>(status_));
    // insert keeps repeated names as separate lines, which headers such as Set-Cookie need; set
    // would keep only the last.
    for (auto& [k, v] : h_.Lines()) res_.insert(k, v);
    // Replies with these statuses have no body, so neither a length nor chunking is added.
    bool bodyless = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    if (!bodyless && !h_.Has("Content-Length")) {
      if (complete) {
        res_.content_length(held_.size());
      } else {
        res_.chunked(true);
      }
    }
    if (h_.Get("Connection") == "close") closeAfter_ = true;
    // The serializer refers to res_ and remembers how far it got, so both stay members across the
    // writes of one reply.
    sr_.emplace(res_);
    boost::beast::error_code ec;
    http::write_header(s_, *sr_, ec);
    if (ec) return fail();
    return {};
  }

  zum::Status sendBody(std::string_view data) {
    if (isHead_ || data.empty()) return {};
    res_.body().data = const_cast<char*>(data.data());
    res_.body().size = data.size();
    res_.body().more = true;
    boost::beast::error_code ec;
    http::write(s_, *sr_, ec);
    // With more set, Beast reports need_buffer when it has used up the piece given to it; here
    // that means success.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return fail();
    return {};
  }

  zum::Status fail() {
    failed_ = true;
    failText_ = s_.lastError.message.empty() ? "write on closed connection" : s_.lastError.message;
    return zum::Fail(failText_);
  }

  detail::BeastConn& s_;
  bool isHead_;
  Headers h_;
  int status_ = 0;
  bool sent_ = false, failed_ = false, closeAfter_ = false;
  std::string failText_;
  std::string held_;
  http::response<http::buffer_body> res_;
  std::optional<http::response_serializer<http::buffer_body>> sr_;
};

// The reply has no length; its end is the close of the connection, so the caller must leave the
// loop afterwards.
void writeBadRequest(detail::BeastConn& s) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
  boost::beast::error_code ec;
  boost::asio::write(s, boost::asio::buffer(kReply.data(), kReply.size()), ec);
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (auto& [k, v] : lines_)
    if (equalFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (auto& [k, v] : lines_)
    if (equalFold(k, name)) return true;
  return false;
}

// The new line goes to the end, so setting A in the lines A, B leaves B, A.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  lines_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) { lines_.emplace_back(std::string(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(lines_, [&](const auto& kv) { return equalFold(kv.first, name); });
}

zum::Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: for "ab%2", i is 2 and 2 + 2 reaches the size 4,
      // so it fails.
      if (i + 2 >= s.size()) return zum::Fail("invalid URL escape " + text::Quote(s.substr(i)));
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return zum::Fail("invalid URL escape " + text::Quote(s.substr(i, 3)));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void Serve(const std::shared_ptr<Conn>& conn, const Handler& handler, ServeOptions opts) {
  detail::BeastConn s(*conn);
  boost::beast::flat_buffer buf;
  // Beast reads as much as the buffer has room for, at least 512 bytes: without room set
  // aside, a body arrived 512 bytes a read.
  buf.reserve(kReadRoom);
  for (;;) {
    // Limits the wait for the next request as well as the reading of its header. It is lifted
    // right after, so bodies and handlers may take longer.
    conn->SetReadDeadline(std::chrono::steady_clock::now() + opts.headerTimeout);
    http::request_parser<http::buffer_body> p;
    // Beast's default body limit would reject large uploads; the body is streamed to the handler
    // and not collected here.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.header_limit(1 << 20);
    boost::beast::error_code ec;
    http::read_header(s, buf, p, ec);
    conn->SetReadDeadline(std::nullopt);
    if (ec) {
      if (ec != boost::asio::error::eof && ec != boost::beast::error::timeout &&
          ec != boost::asio::error::connection_aborted && ec != http::error::end_of_stream)
        writeBadRequest(s);
      break;
    }
    auto& msg = p.get();
    Request req;
    req.done = conn->Closed();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    // A "+" in a path is an ordinary character, so it is not turned into a blank.
    auto path = Unescape(rawPath, false);
    if (!path) {
      writeBadRequest(s);
      break;
    }
    req.path = std::move(*path);
    for (auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    bool bodyFailed = false;
    // Refers to the parser and other locals of this loop turn, so the handler must not keep it
    // after returning.
    req.readBody = [&](char* out, size_t n) -> zum::Result<size_t> {
      if (bodyFailed) return zum::Fail("http: invalid Read on closed Body");
      while (!p.is_done()) {
        // Without room the parser could make no progress and this loop would spin.
        if (n == 0) return size_t{0};
        msg.body().data = out;
        msg.body().size = n;
        boost::beast::error_code rec;
        http::read_some(s, buf, p, rec);
        // Beast lowers size to the room left: with n = 1000 and 600 left, 400 bytes arrived.
        size_t got = n - msg.body().size;
        if (rec == http::error::need_buffer) rec = {};
        if (rec) {
          bodyFailed = true;
          if (rec == boost::asio::error::eof || rec == http::error::partial_message) return zum::Fail("unexpected EOF");
          return zum::Fail(s.lastError.message.empty() ? rec.message() : s.lastError.message);
        }
        // A read may consume only chunk framing. Returning 0 then would look like the end of the
        // body, so the loop goes on.
        if (got > 0) return got;
      }
      return size_t{0};
    };
    Writer w(s, req.method == "HEAD");
    try {
      handler(req, w);
    } catch (const std::exception&) {
      // A handler must not throw; the connection cannot carry on after a half reply.
      break;
    }
    if (!w.Finish()) break;
    if (w.ClosesConnection() || !msg.keep_alive() || bodyFailed) break;
    // Discard whatever the handler left of the body, so the next request starts cleanly.
    char sink[8192];
    bool drained = true;
    while (!p.is_done()) {
      auto r = req.readBody(sink, sizeof sink);
      if (!r) {
        drained = false;
        break;
      }
    }
    if (!drained) break;
  }
  conn->Close();
}

}  // namespace memhttp

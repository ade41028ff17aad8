#include "pkg/memhttp/client.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/memhttp/beast_stream.h"

namespace http = boost::beast::http;

namespace memhttp {

namespace {

// The request body's failure, set by the writing thread and read by the reading one.
class bodyFailure {
 public:
  void set(zum::Error e) {
    std::lock_guard lk(mu_);
    err_ = std::move(e);
  }
  std::optional<zum::Error> get() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::optional<zum::Error> err_;
};

class Response : public ClientResponse {
 public:
  Response(std::shared_ptr<Conn> conn, std::thread writer, std::shared_ptr<bodyFailure> bodyErr)
      : conn_(std::move(conn)), s_(*conn_), writer_(std::move(writer)), bodyErr_(std::move(bodyErr)) {
    // Beast reads as much as the buffer has room for, at least 512 bytes: room set aside
    // lets a body come in pieces of that size instead.
    buf_.reserve(64 * 1024);
  }
  ~Response() override {
    conn_->Close();
    if (writer_.joinable()) writer_.join();
  }

  // A reply to HEAD has no body whatever its Content-Length says.
  zum::Status ReadHead(bool head) {
    p_.skip(head);
    p_.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    http::read_header(s_, buf_, p_, ec);
    if (ec) return zum::Fail(errorText(ec));
    auto& m = p_.get();
    status = static_cast<int>(m.result_int());
    reason = std::string(m.reason());
    for (auto& f : m) headers.Add(std::string(f.name_string()), std::string(f.value()));
    if (auto len = p_.content_length()) contentLength = *len;
    return {};
  }

  zum::Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return zum::Fail(failText_);
    auto& m = p_.get();
    while (!p_.is_done()) {
      if (n == 0) return size_t{0};
      m.body().data = out;
      m.body().size = n;
      boost::beast::error_code ec;
      http::read_some(s_, buf_, p_, ec);
      size_t got = n - m.body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec == boost::asio::error::eof && p_.is_header_done() && !p_.content_length() && !p_.chunked()) {
        // A body delimited by the end of the connection.
        return got;
      }
      if (ec) {
        failed_ = true;
        failText_ = (ec == boost::asio::error::eof || ec == http::error::partial_message) ? "unexpected EOF" : errorText(ec);
        // The writer closes the connection when the request body fails: that is the cause.
        if (auto why = bodyErr_->get()) failText_ = why->message;
        if (got > 0) return got;
        return zum::Fail(failText_);
      }
      if (got > 0) return got;
    }
    return size_t{0};
  }

 private:
  std::string errorText(const boost::beast::error_code& ec) const {
    if (!s_.lastError.message.empty()) return s_.lastError.message;
    if (ec == boost::asio::error::eof || ec == http::error::end_of_stream) return "EOF";
    return ec.message();
  }

  std::shared_ptr<Conn> conn_;
  detail::BeastConn s_;
  std::thread writer_;
  std::shared_ptr<bodyFailure> bodyErr_;  // set by the writer before it closes
  boost::beast::flat_buffer buf_;
  http::response_parser<http::buffer_body> p_;
  bool failed_ = false;
  std::string failText_;
};

// Writes the request head and its body; closes the connection when the body fails, so that
// the reading side ends as well.
void writeRequestOnce(const std::shared_ptr<Conn>& conn, const ClientRequest& req, bodyFailure& bodyErr) {
  detail::BeastConn s(*conn);
  http::request<http::buffer_body> m;
  m.version(11);
  m.method_string(req.method);
  m.target(req.target);
  for (auto& [k, v] : req.headers.Lines()) m.insert(k, v);
  if (!req.host.empty()) m.set(http::field::host, req.host);
  if (req.body) m.chunked(true);
  http::request_serializer<http::buffer_body> sr(m);
  boost::beast::error_code ec;
  http::write_header(s, sr, ec);
  if (ec || !req.body) return;
  std::string chunk(32 * 1024, '\0');
  for (;;) {
    auto r = req.body(chunk.data(), chunk.size());
    if (!r) {
      bodyErr.set(r.error());
      conn->Close();
      return;
    }
    m.body().data = *r ? chunk.data() : nullptr;
    m.body().size = *r;
    m.body().more = *r > 0;
    http::write(s, sr, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec || *r == 0) return;
  }
}

// The same; a head that Beast refuses (a header value over 64 KiB) fails the request as a
// body error would, instead of escaping from the writing thread.
void writeRequest(const std::shared_ptr<Conn>& conn, const ClientRequest& req, bodyFailure& bodyErr) {
  try {
    writeRequestOnce(conn, req, bodyErr);
  } catch (const std::exception& e) {
    bodyErr.set(zum::Error{e.what(), {}});
    conn->Close();
  }
}

// Heads up to this size go out from the calling thread when there is no body. They fit in the
// window of every connection the program makes (the file stream's is 1 MiB), so the write does
// not wait for the peer to read; a connection with a smaller window may make it wait.
constexpr size_t kInlineHead = 16 * 1024;

bool smallHead(const ClientRequest& req) {
  size_t n = req.method.size() + req.target.size() + req.host.size();
  for (auto& [k, v] : req.headers.Lines()) n += k.size() + v.size() + 4;
  return n <= kInlineHead;
}

}  // namespace

zum::Result<std::unique_ptr<ClientResponse>> RoundTrip(const std::shared_ptr<Conn>& conn, ClientRequest req) {
  bool head = req.method == "HEAD";
  auto bodyErr = std::make_shared<bodyFailure>();
  std::thread writer;
  if (!req.body && smallHead(req)) {
    // Nothing to stream: a thread of its own would only add its start to every request.
    writeRequest(conn, req, *bodyErr);
  } else {
    writer = std::thread([conn, bodyErr, req = std::move(req)] { writeRequest(conn, req, *bodyErr); });
  }
  auto res = std::make_unique<Response>(conn, std::move(writer), bodyErr);
  if (auto st = res->ReadHead(head); !st) {
    res.reset();  // joins the writer
    if (auto why = bodyErr->get()) return std::unexpected(*why);
    return std::unexpected(st.error());
  }
  return res;
}

zum::Result<std::string> ReadAll(ClientResponse& r) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace memhttp

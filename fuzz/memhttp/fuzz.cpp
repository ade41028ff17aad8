// The file service's HTTP server over one connection fed with any bytes: every request a
// handler answered comes out as a well-formed response carrying exactly the handler's body,
// a bad request ends in a 400, and nothing else is written.
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "pkg/memhttp/http.h"

namespace http = boost::beast::http;

namespace {

// Reads come from the input in small pieces (so requests straddle reads); writes are kept.
class InputConn : public memhttp::Conn {
 public:
  explicit InputConn(std::string_view in) : in_(in) {}
  zum::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, in_.size(), size_t{97}});
    std::memcpy(buf, in_.data(), k);
    in_.remove_prefix(k);
    return k;
  }
  zum::Status Write(std::string_view data) override {
    out.append(data);
    return zum::Ok();
  }
  void Close() override {}
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  std::string out;

 private:
  std::string_view in_;
};

struct Answered {
  bool head;
  std::string body;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn = std::make_shared<InputConn>(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<Answered> answered;
  memhttp::Serve(conn, [&](memhttp::Request& req, memhttp::ResponseWriter& w) {
    auto decoded = memhttp::Unescape(req.target.substr(0, req.target.find('?')), false);
    FUZZ_CHECK(decoded.has_value() && *decoded == req.path);
    size_t bodyBytes = 0;
    char buf[1000];
    for (;;) {
      auto n = req.readBody(buf, sizeof buf);
      if (!n || *n == 0) break;
      bodyBytes += *n;
    }
    // Small replies go out with a length, large ones in chunks.
    std::string body = req.method + " " + req.path + " " + std::to_string(bodyBytes) + "\n";
    if (req.headers.Has("X-Big")) body.append(5000, 'b');
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(bodyBytes % 2 ? 201 : 200);
    (void)w.Write(body.substr(0, body.size() / 2));
    (void)w.Write(body.substr(body.size() / 2));
    answered.push_back({req.method == "HEAD", body});
  });

  std::string_view out = conn->out;
  for (const auto& a : answered) {
    http::response_parser<http::string_body> p;
    p.skip(a.head);
    p.eager(true);
    boost::beast::error_code ec;
    size_t used = p.put(boost::asio::buffer(out.data(), out.size()), ec);
    FUZZ_CHECK(!ec && p.is_done());
    FUZZ_CHECK(p.get().body() == (a.head ? std::string() : a.body));
    out.remove_prefix(used);
  }
  FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  return 0;
}

// The OAuth catcher's request handling on any bytes: parsed with its connection's limits, a
// request is sent on to the platform only when it is a GET of the callback path from the
// browser itself, addressed to the loopback port; everything else gets its answer at once.
#include <boost/beast/http.hpp>

#include <string>

#include "fuzz/check.h"
#include "pkg/base/text.h"
#include "pkg/oauthcatch/internal.h"
#include "pkg/oauthcatch/oauthcatch.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int kPort = 18910;
  http::request_parser<http::string_body> p;
  oauthcatch::internal::SetLimits(p);
  p.eager(true);
  boost::beast::error_code ec;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() && !p.is_done()) {
    size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec || used == 0) break;
    in.remove_prefix(used);
  }
  if (!ec && !p.is_done() && p.got_some()) p.put_eof(ec);
  if (ec || !p.is_done()) return 0;

  const auto& req = p.get();
  auto reply = oauthcatch::internal::Route(req, kPort);
  if (reply) {
    const int st = static_cast<int>(reply->status);
    FUZZ_CHECK(st == 404 || st == 405 || st == 403);
    FUZZ_CHECK(reply->allowGet == (st == 405));
    return 0;
  }
  const std::string_view target = req.target();
  FUZZ_CHECK(req.method() == http::verb::get);
  FUZZ_CHECK(target.substr(0, target.find('?')) == oauthcatch::kCallbackPath);
  const std::string host = text::ToLowerASCII(std::string(req[http::field::host]));
  FUZZ_CHECK(host == "127.0.0.1:18910" || host == "localhost:18910");
  FUZZ_CHECK(text::Trim(req[http::field::origin]).empty());
  return 0;
}

#pragma once
// Module-private parts of the catcher.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace oauthcatch::internal {

// Socket options of the listener, set between open and bind. Windows: the port is exclusive
// to it. Linux: it binds again while the last callbacks' connections are still closing.
boost::system::error_code SetListenOptions(boost::asio::ip::tcp::acceptor& acceptor);

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// What a connection's parser takes at most.
inline void SetLimits(boost::beast::http::request_parser<boost::beast::http::string_body>& p) {
  p.header_limit(1 << 20);
  p.body_limit(1 << 20);
}

struct Reply {
  boost::beast::http::status status;
  std::string type, body;
  bool allowGet = false;
};

// The answer to a request that is not the browser's redirect to the callback, or nothing for
// the one that is (it gets its answer after the report).
std::optional<Reply> Route(const Request& req, int port);

// A result page: the heading (also the document title) and the paragraph's markup.
std::string Page(std::string_view heading, std::string_view paragraph);

}  // namespace oauthcatch::internal

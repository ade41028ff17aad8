#pragma once
// Module-private parts of the catcher.
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

namespace oauthcatch::internal {

// Socket options of the listener, set between open and bind. Windows: the port is exclusive
// to it. Linux: it binds again while the last callbacks' connections are still closing.
boost::system::error_code SetListenOptions(boost::asio::ip::tcp::acceptor& acceptor);

std::string EscapeHTML(std::string_view s);
// A result page: the heading (also the document title) and the paragraph's markup.
std::string Page(std::string_view heading, std::string_view paragraph);

}  // namespace oauthcatch::internal

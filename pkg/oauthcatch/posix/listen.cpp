#include "pkg/oauthcatch/internal.h"

namespace oauthcatch::internal {

boost::system::error_code SetListenOptions(boost::asio::ip::tcp::acceptor& acceptor) {
  // Linux never lets two listeners share the port with this; it only skips TIME_WAIT.
  boost::system::error_code ec;
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  return ec;
}

}  // namespace oauthcatch::internal

#include <winsock2.h>

#include "pkg/oauthcatch/internal.h"

namespace oauthcatch::internal {

boost::system::error_code SetListenOptions(boost::asio::ip::tcp::acceptor& acceptor) {
  // No SO_REUSEADDR: on Windows it would let another program bind the same port.
  BOOL on = TRUE;
  if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return {WSAGetLastError(), boost::system::system_category()};
  return {};
}

}  // namespace oauthcatch::internal

#include "pkg/sys/websocket.h"

#include <charconv>

namespace sys {

std::string WebSocketURL::HostHeader() const {
  // A colon in host is the only sign of an IPv6 literal here: "::1" with port 9000 gives
  // "[::1]:9000".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (secure ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

zum::Error WebSocketClosedError(const WebSocketCloseStatus& st) {
  std::string msg = "websocket: close " + std::to_string(st.code);
  if (!st.reason.empty()) msg += ": " + st.reason;
  return zum::Wrap(kErrWebSocketClosed, std::move(msg));
}

zum::Result<WebSocketURL> ParseWebSocketURL(std::string_view url) {
  WebSocketURL u;
  std::string_view rest;
  auto bad = [&](std::string_view why) { return zum::Fail("websocket: bad address \"" + std::string(url) + "\": " + std::string(why)); };
  if (url.starts_with("wss://")) {
    u.secure = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return bad("scheme must be ws or wss");
  }
  // Without a path, query or fragment end is npos, and substr then takes all of rest as the
  // authority.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");

  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 bracket");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after IPv6 address");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("missing host");
  u.host = std::string(host);
  u.port = u.secure ? 443 : 80;
  if (!port.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first character that is no digit, so "8x" is caught by ptr, while 0
    // and 99999 fail the range.
    if (ec != std::errc{} || ptr != port.data() + port.size() || p < 1 || p > 65535) return bad("bad port");
    u.port = p;
  }
  // A request target must start with a slash: "?q=1" becomes "/?q=1", and an empty tail becomes
  // "/".
  u.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return u;
}

}  // namespace sys

#pragma once
// WebSocket client: WinHTTP on Windows, Boost.Beast (+ OpenSSL for wss://) elsewhere.
// Always a direct connection: no proxy, no cookies, no compression, no sub-protocol.
//
// Threads: one reader at a time; writers are serialised by the caller (one Send at a
// time, which may run alongside a Read). Close() may come from any thread and makes a
// blocked Read or Send return.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace sys {

struct WebSocketMessage {
  std::string data;
  bool binary = false;  // false: a text message
};

// What a peer put in its close frame.
struct WebSocketCloseStatus {
  int code = 0;  // 1005 when the frame carried no code
  std::string reason;
};

// Read fails with an error of this kind when the peer sent a close frame; PeerClose() then
// holds its code and reason.
inline const zum::Error kErrWebSocketClosed{"websocket: close received", "sys.websocket-closed"};
// Read fails with an error of this kind when its deadline passed; the connection is then closed.
inline const zum::Error kErrWebSocketTimeout{"websocket: read deadline exceeded", "sys.websocket-timeout"};

// The error of a Read that met the peer's close frame: "websocket: close 4001: reason".
zum::Error WebSocketClosedError(const WebSocketCloseStatus& st);

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Sends one text message.
  virtual zum::Status SendText(std::string_view text) = 0;

  // Reads the next text or binary message; a zero deadline waits without limit.
  virtual zum::Result<WebSocketMessage> Read(std::chrono::milliseconds deadline = {}) = 0;

  // Drops the connection (a close frame is sent when possible). Idempotent.
  virtual void Close() = 0;

  // The peer's close frame, once a Read has met it.
  virtual std::optional<WebSocketCloseStatus> PeerClose() const = 0;
};

// Opens a connection to a ws:// or wss:// address. The TCP connection, the TLS handshake
// (system certificate store, host name checked) and the upgrade together must finish
// within handshake_timeout. An answer other than 101 is an error.
zum::Result<std::unique_ptr<WebSocket>> DialWebSocket(std::string_view url, std::chrono::milliseconds handshake_timeout);

// The parts of a ws:// or wss:// address.
struct WebSocketURL {
  bool secure = false;
  std::string host;    // without brackets for IPv6 literals
  int port = 0;        // 80 or 443 when the address names none
  std::string target;  // path and query, "/" at least
  // The Host header value: host (bracketed when IPv6) plus ":port" when the port is not the default.
  std::string HostHeader() const;
};
zum::Result<WebSocketURL> ParseWebSocketURL(std::string_view url);

}  // namespace sys

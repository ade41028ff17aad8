#pragma once
// Test-only helpers. WsServer: an in-process WebSocket server on 127.0.0.1 at a free port,
// driven by the test per connection. Every wait has a time limit so a failing test ends.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

using namespace std::chrono_literals;

struct WsMessage {
  std::string data;
  bool binary = false;
};

struct WsClose {
  int code = 0;
  std::string reason;
};

// The server side of one TCP connection. Its methods are safe from any thread.
class WsPeer {
 public:
  virtual ~WsPeer() = default;

  // 0-based order of arrival among the server's connections.
  virtual int Index() const = 0;
  // The upgrade request's target (path and query) and one of its headers.
  virtual std::string Target() const = 0;
  virtual std::string Header(std::string_view name) const = 0;

  // Completes the upgrade (101) and starts recording the client's messages.
  virtual bool Accept() = 0;
  // Answers the upgrade request with another status and closes the connection.
  virtual void Refuse(int status, std::string_view body = {}) = 0;

  virtual bool SendText(std::string_view text) = 0;
  virtual bool SendBinary(std::string_view bytes) = 0;
  // Sends a close frame with the code and reason; the connection ends after the client's answer.
  virtual bool Close(int code, std::string_view reason) = 0;
  // Closes the TCP connection without a close frame.
  virtual void Drop() = 0;

  // The next message not yet taken by Next, waiting at most timeout; none when the
  // connection ended (or the time passed) first.
  virtual std::optional<WsMessage> Next(std::chrono::milliseconds timeout = 60s) = 0;
  // Every message received on this connection so far, in order.
  virtual std::vector<WsMessage> Received() const = 0;
  // Waits until the connection has ended; false when the time passed first.
  virtual bool WaitEnded(std::chrono::milliseconds timeout = 60s) = 0;
  // The close frame the client sent, if it sent one.
  virtual std::optional<WsClose> ClientClose() const = 0;
};

class WsServer {
 public:
  using Script = std::function<void(WsPeer&)>;

  // Listens on 127.0.0.1 at a free port. Without a script, connections wait for NextPeer;
  // with one, each connection runs the script in a thread of its own once its upgrade
  // request has arrived.
  explicit WsServer(Script script = {});
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:PORT"
  std::string HTTPBase() const;
  // "ws://127.0.0.1:PORT" + path
  std::string URL(std::string_view path = "/") const;

  // The next connection whose upgrade request arrived (only without a script).
  std::shared_ptr<WsPeer> NextPeer(std::chrono::milliseconds timeout = 60s);
  // Connections whose upgrade request arrived so far.
  int Connections() const;
  // Every connection so far, in order of arrival.
  std::vector<std::shared_ptr<WsPeer>> Peers() const;

  // Closes the listener and every connection, and waits for the scripts.
  void Stop();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit

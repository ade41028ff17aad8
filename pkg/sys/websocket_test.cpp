/*
 * Runs the WebSocket client against a testkit server and checks what each side sees of messages,
 * closes, drops and time limits; a table test covers the address parser. Tests of an open
 * connection start from a Pair, whose constructor returns once the dial has ended and the server
 * side is done accepting. Tests of a failing dial call DialWebSocket themselves. Elapsed times are
 * compared with kAmple, far above the expected wait, so a slow machine passes and a wait that ends
 * only at that bound fails.
 */
#include "pkg/sys/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "pkg/testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using testkit::WsServer;

// A bound for waits that end well before it unless something hangs.
constexpr auto kAmple = 60s;

// Dials the server and accepts the connection on its side.
struct Pair {
  // Declared first, so it is destroyed last: members go in reverse order, and the peer and the
  // client end before their server does.
  WsServer server;
  std::unique_ptr<sys::WebSocket> client;
  std::shared_ptr<testkit::WsPeer> peer;

  Pair() {
    // The dial blocks until the upgrade is answered, so the server side has to accept on a second
    // thread.
    std::thread accept([&] {
      peer = server.NextPeer();
      if (peer) peer->Accept();
    });
    auto ws = sys::DialWebSocket(server.URL("/local/ws?x=1"), kAmple);
    // The thread writes peer, so nothing may read it before this join.
    accept.join();
    // ASSERT_ macros cannot be used in a constructor. A failed dial is recorded and leaves client
    // null, which is why the tests check both pointers before using them.
    if (ws) client = std::move(*ws);
    else ADD_FAILURE() << ws.error().message;
  }
};

TEST(WebSocket, TextBothWaysAndBinaryIn) {
  Pair p;
  ASSERT_TRUE(p.client && p.peer);
  EXPECT_EQ(p.peer->Target(), "/local/ws?x=1");
  EXPECT_EQ(p.peer->Header("Host"), "127.0.0.1:" + std::to_string(p.server.Port()));

  ASSERT_TRUE(p.client->SendText("{\"type\":\"hello\"}\n"));
  auto got = p.peer->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "{\"type\":\"hello\"}\n");
  EXPECT_FALSE(got->binary);

  ASSERT_TRUE(p.peer->SendText("welcome 你好"));
  auto m = p.client->Read();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "welcome 你好");
  EXPECT_FALSE(m->binary);

  // The explicit length keeps the leading NUL; built from the literal alone, the string would be
  // empty.
  ASSERT_TRUE(p.peer->SendBinary(std::string("\0\x01\xff", 3)));
  m = p.client->Read(kAmple);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, std::string("\0\x01\xff", 3));
  EXPECT_TRUE(m->binary);
}

// What the message holds is the reader's business: text that is not UTF-8 arrives as its
// bytes, in order with the messages around it, and the connection stays up.
TEST(WebSocket, TextThatIsNotUTF8ArrivesAsItsBytes) {
  Pair p;
  ASSERT_TRUE(p.client && p.peer);
  // The only bad byte is the last of 300000, so a check made on just the start of the message
  // would miss it.
  std::string big(300000, 'y');
  big.back() = '\xff';
  struct Case {
    const char* name;
    std::string data;
    bool binary;
  } cases[] = {
      {"stray byte", "{\"type\":\"ping\",\"id\":\"\xff\"}", false},
      {"cut character", "\xe4\xb8", false},
      {"overlong form", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"binary between", std::string("\0\xfe", 2), true},
      {"large, bad at the end", big, false},
      {"valid after", "你好", false},
  };
  // All cases share one connection, so a message that broke it or left bytes behind would fail the
  // cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.binary ? p.peer->SendBinary(c.data) : p.peer->SendText(c.data));
    auto m = p.client->Read(5s);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->data, c.data);
    EXPECT_EQ(m->binary, c.binary);
  }
  ASSERT_TRUE(p.client->SendText("still up"));
  auto got = p.peer->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "still up");
}

TEST(WebSocket, LargeMessagesArriveWhole) {
  Pair p;
  ASSERT_TRUE(p.client && p.peer);
  std::string big(300000, 'x');
  // Every seventh byte gets a letter that depends on its position (7 gives 'h', 14 gives 'o'), so
  // a lost or misplaced piece shows unless it is shifted by a multiple of 182, where the pattern
  // repeats.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(p.peer->SendText(big));
  auto m = p.client->Read();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, big);
  ASSERT_TRUE(p.client->SendText(big));
  auto got = p.peer->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, big);
}

TEST(WebSocket, PeerCloseCodeAndReason) {
  Pair p;
  ASSERT_TRUE(p.client && p.peer);
  // No Read has met a close frame yet, so there is no status to report.
  EXPECT_FALSE(p.client->PeerClose());
  // The close runs beside the Read, so the frame may arrive before or during the wait; the outcome
  // must be the same.
  std::thread closer([&] { p.peer->Close(4001, "token revoked"); });
  auto m = p.client->Read(kAmple);
  closer.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(zum::Is(m.error(), sys::kErrWebSocketClosed)) << m.error().message;
  EXPECT_NE(m.error().message.find("4001"), std::string::npos) << m.error().message;
  auto st = p.client->PeerClose();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 4001);
  EXPECT_EQ(st->reason, "token revoked");
  // Later reads report the same close.
  auto again = p.client->Read();
  ASSERT_FALSE(again);
  EXPECT_TRUE(zum::Is(again.error(), sys::kErrWebSocketClosed));
}

TEST(WebSocket, AbruptDropIsAPlainReadError) {
  Pair p;
  ASSERT_TRUE(p.client && p.peer);
  // The connection ends without a close frame, so the error must be of neither special kind and
  // PeerClose() must stay empty.
  p.peer->Drop();
  auto m = p.client->Read(kAmple);
  ASSERT_FALSE(m);
  EXPECT_FALSE(zum::Is(m.error(), sys::kErrWebSocketClosed)) << m.error().message;
  EXPECT_FALSE(zum::Is(m.error(), sys::kErrWebSocketTimeout)) << m.error().message;
  EXPECT_FALSE(p.client->PeerClose());
}

TEST(WebSocket, ReadDeadline) {
  Pair p;
  ASSERT_TRUE(p.client && p.peer);
  auto start = std::chrono::steady_clock::now();
  auto m = p.client->Read(100ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(m);
  EXPECT_TRUE(zum::Is(m.error(), sys::kErrWebSocketTimeout)) << m.error().message;
  // The bound sits 10 ms under the deadline: a timer that fires slightly early passes, a read that
  // returns at once does not.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, kAmple) << "the read outlived its deadline";
  // The connection is gone after a deadline.
  EXPECT_FALSE(p.client->SendText("x"));
  EXPECT_TRUE(p.peer->WaitEnded());
}

TEST(WebSocket, CloseFromAnotherThreadUnblocksRead) {
  Pair p;
  ASSERT_TRUE(p.client && p.peer);
  std::thread closer([&] {
    // The pause lets Read() block first in the usual case, though nothing enforces that order.
    std::this_thread::sleep_for(100ms);
    p.client->Close();
  });
  auto start = std::chrono::steady_clock::now();
  // With no deadline set, the read cannot time out by itself; the other thread's Close() has to
  // end it.
  auto m = p.client->Read();
  auto took = std::chrono::steady_clock::now() - start;
  closer.join();
  ASSERT_FALSE(m);
  EXPECT_LT(took, kAmple) << "closing did not end the read";
  EXPECT_FALSE(p.client->SendText("after close"));
  p.client->Close();  // twice is fine
  EXPECT_TRUE(p.peer->WaitEnded());
}

TEST(WebSocket, ClientCloseReachesThePeer) {
  Pair p;
  ASSERT_TRUE(p.client && p.peer);
  ASSERT_TRUE(p.client->SendText("last"));
  // Waiting for the message here proves it was delivered before the client goes away.
  ASSERT_TRUE(p.peer->Next());
  // Close() is not called: destroying the client must itself send a close frame, seen below as
  // code 1000.
  p.client.reset();
  EXPECT_TRUE(p.peer->WaitEnded());
  auto c = p.peer->ClientClose();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, 1000);
}

TEST(WebSocket, RefusedUpgradeFailsTheDial) {
  WsServer server([](testkit::WsPeer& peer) { peer.Refuse(403, "no"); });
  auto start = std::chrono::steady_clock::now();
  // The limit is twice the bound checked below, so a dial that ignored the refusal and ran to its
  // 120 s limit would fail the 60 s check.
  auto ws = sys::DialWebSocket(server.URL("/local/ws"), 2 * kAmple);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAmple) << "the refusal did not end the dial before its time limit";
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().message.find("403"), std::string::npos) << ws.error().message;
}

TEST(WebSocket, HandshakeTimeLimit) {
  WsServer server;  // takes the request and never answers
  auto start = std::chrono::steady_clock::now();
  auto ws = sys::DialWebSocket(server.URL("/local/ws"), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ws);
  EXPECT_LT(took, kAmple) << "the dial outlived its time limit";
  // Ending well before 300 ms would mean the dial failed for some reason other than its time
  // limit.
  EXPECT_GE(took, 250ms);
}

TEST(WebSocket, NothingListening) {
  boost::asio::io_context ioc;
  // Port 0 makes the system pick a free port. Closing the acceptor then leaves a number on which
  // nothing listens, unless another process takes it in the meantime.
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  int port = a.local_endpoint().port();
  a.close();
  auto ws = sys::DialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/local/ws", kAmple);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().message.find("127.0.0.1"), std::string::npos) << ws.error().message;
}

TEST(WebSocketURL, Parse) {
  // The defaults let a rejected address give only its url and ok = false.
  struct Case {
    const char* url;
    bool ok;
    bool secure = false;
    const char* host = "";
    int port = 0;
    const char* target = "";
    const char* host_header = "";
  };
  // The rejected rows cover, in order, a wrong scheme, an empty host, port 0, a port above 65535,
  // a letter after the digits and user information.
  const Case cases[] = {
      {"ws://127.0.0.1:8080/local/ws", true, false, "127.0.0.1", 8080, "/local/ws", "127.0.0.1:8080"},
      {"wss://example.com/local/ws", true, true, "example.com", 443, "/local/ws", "example.com"},
      {"wss://example.com:8443/local/ws", true, true, "example.com", 8443, "/local/ws", "example.com:8443"},
      {"ws://h", true, false, "h", 80, "/", "h"},
      {"ws://h?q=1", true, false, "h", 80, "/?q=1", "h"},
      {"ws://[::1]:9000/a?b#frag", true, false, "::1", 9000, "/a?b", "[::1]:9000"},
      {"http://h/", false},
      {"ws://:80/", false},
      {"ws://h:0/", false},
      {"ws://h:99999/", false},
      {"ws://h:8x/", false},
      {"ws://u@h/", false},
  };
  for (const auto& c : cases) {
    auto u = sys::ParseWebSocketURL(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    // A failed parse holds no value, so the fields below must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(u->secure, c.secure) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->HostHeader(), c.host_header) << c.url;
  }
}

}  // namespace

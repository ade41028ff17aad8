/*
 * Exercises the loopback catcher from both ends: Send plays the browser over real TCP connections,
 * while FakePlatform replaces the HTTP client and records what would have gone to the platform.
 * The Catcher fixture starts one server on a free port per test; tests that need another base,
 * token or client build their own Server. Reports run on the server's threads, so the fake's state
 * is shared under its mutex. A test that holds the platform's answers has to do so before it
 * sends, and the gate must open again before the server is destroyed.
 */
#include "pkg/oauthcatch/oauthcatch.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/sys/env.h"
#include "pkg/sys/testing.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using oauthcatch::Server;

constexpr auto kWait = 60s;  // generous: every suite runs at once on a busy machine

struct Answer {
  bool arrived = false;  // false: the connection ended without an answer
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // The lookup is case-sensitive on the name as the server wrote it. A missing header and an empty
  // one both give "", which lets the tests compare against "" for absence.
  std::string Header(const std::string& k) const { return headers.count(k) ? headers.at(k) : ""; }
};

// A browser's request to the catcher, sent over a real loopback connection.
Answer Send(int port, const std::string& method, const std::string& target,
            std::map<std::string, std::string> headers = {}) {
  // A private context driven by this thread alone: connect, write and read are chained through
  // their handlers, and run() returns once the chain has finished or broken off.
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  // The catcher checks Host against its own address and port, so a matching one is filled in
  // unless the case brings its own.
  if (!headers.count("Host")) headers["Host"] = "127.0.0.1:" + std::to_string(port);
  for (const auto& [k, v] : headers) req.set(k, v);
  // Gives a POST its Content-Length of 0; without it the server could not tell that the body is
  // empty.
  req.prepare_payload();
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD carries no body whatever its headers say; without the skip the parser could
  // wait for bytes that do not come.
  parser.skip(method == "HEAD");
  Answer out;
  // Set once, so the 60 seconds cover connect, write and read together. Running out breaks the
  // chain and leaves arrived false, the same as a refused or closed connection.
  stream.expires_after(kWait);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                       [&](beast::error_code ec) {
                         if (ec) return;
                         http::async_write(stream, req, [&](beast::error_code ec, size_t) {
                           if (ec) return;
                           http::async_read(stream, buf, parser, [&](beast::error_code ec, size_t) { out.arrived = !ec; });
                         });
                       });
  io.run();
  if (out.arrived) {
    const auto& res = parser.get();
    out.status = res.result_int();
    // A header that comes more than once keeps its last value.
    for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
    out.body = res.body();
  }
  return out;
}

// A port that nothing listens on right now.
int FreePort() {
  // Port 0 makes the system pick a free number. The acceptor closes on return, which is what lets
  // the server under test bind it.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The platform's end of the report: records each request and answers as scripted; can hold
// the answers back until the test opens the gate.
struct FakePlatform {
  // Guards requests, reply and held, which the server's report threads and the test thread both
  // touch.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sys::HttpRequest> requests;
  zum::Result<sys::HttpResponse> reply = sys::HttpResponse{200, R"({"ok":true})", false};
  bool held = false;

  // The client keeps a pointer to this object, so the platform has to outlive every server that
  // was given it.
  oauthcatch::HttpClient Client() {
    return [this](const sys::HttpRequest& r) -> zum::Result<sys::HttpResponse> {
      std::unique_lock lk(mu);
      // Recorded before the wait at the gate, so WaitFor can see a report that is still being
      // held. The wait gives up the mutex, so several reports can stand at the gate together.
      requests.push_back(r);
      cv.notify_all();
      cv.wait(lk, [&] { return !held; });
      // Read only after the gate opens: a reply set while the report was held is the one it gets.
      return reply;
    };
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return requests.size();
  }
  // True as soon as at least n reports have arrived, answered or not; false when kWait passes
  // first.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return requests.size() >= n; });
  }
  void Hold() {
    std::lock_guard lk(mu);
    held = true;
  }
  // The gate stays open afterwards: reports already waiting go on, and later ones pass without
  // stopping.
  void Release() {
    {
      std::lock_guard lk(mu);
      held = false;
    }
    cv.notify_all();
  }
};

// Declaration order matters: members are destroyed in reverse, so the server, whose destructor
// waits for reports in flight, goes before the platform those reports are using.
struct Catcher : ::testing::Test {
  FakePlatform platform;
  Server server;
  int port = 0;

  void SetUp() override {
    server.Port = FreePort();
    server.Base = "http://platform.example";
    server.Token = "dev-token-1";
    server.HTTP = platform.Client();
    auto st = server.Start();
    // A fatal failure here skips the test body, yet TearDown still runs.
    ASSERT_TRUE(st) << st.error().message;
    port = server.BoundPort();
    ASSERT_EQ(port, server.Port);
  }
  // Runs before the members are destroyed. A report left at the gate would otherwise keep the
  // server's destructor waiting for ever.
  void TearDown() override { platform.Release(); }
};

// Each row sets the variable, then passes an argument: {"40000", 5000} gives 5000 because a
// positive argument wins, {"40000", -3} falls through to the variable, and "65536" is one past the
// range and gives the default. Unset and empty are separate rows.
TEST(PortFromEnv, TakesAValidPortFromTheEnvironmentElseTheDefault) {
  sys::testing::EnvGuard guard("CONNECTOR_OAUTH_LOOPBACK_PORT");
  const struct {
    std::optional<std::string> env;
    int arg, want;
  } cases[] = {
      {std::nullopt, 0, 38471}, {"", 0, 38471},       {"0", 0, 38471},         {"65536", 0, 38471},
      {"word", 0, 38471},       {"-1", 0, 38471},     {"40000x", 0, 38471},    {" 40000 ", 0, 40000},
      {"65535", 0, 65535},      {"1", 0, 1},          {"40000", 5000, 5000},   {"40000", -3, 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)") + " / " + std::to_string(c.arg));
    if (c.env) ASSERT_TRUE(sys::Setenv("CONNECTOR_OAUTH_LOOPBACK_PORT", *c.env));
    else ASSERT_TRUE(sys::Unsetenv("CONNECTOR_OAUTH_LOOPBACK_PORT"));
    EXPECT_EQ(oauthcatch::PortFromEnv(c.arg), c.want);
  }
}

// Each row breaks one condition and leaves the others met, so a failure points at the check
// concerned. The path is expected to be compared as received: %63 is the letter c, so a server
// that decoded first would accept the "escaped path" row.
TEST_F(Catcher, RefusesWhatIsNotABrowsersTopLevelCallback) {
  const std::string cb = "/api/connectors/oauth/callback?code=1";
  // Spelled out here instead of taken from texts.h, so a changed wording fails the test. The
  // offending value follows it in normalised form: " CORS " comes back as cors.
  const std::string forbidden = "forbidden（这个地址只接受浏览器顶层跳转）: ";
  const struct {
    const char* name;
    std::string method, target;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "POST", cb, {}, 405, "method not allowed\n"},
      {"HEAD", "HEAD", cb, {}, 405, ""},
      {"other path", "GET", "/api/connectors/oauth/other", {}, 404, "404 page not found\n"},
      {"trailing slash", "GET", "/api/connectors/oauth/callback/", {}, 404, "404 page not found\n"},
      {"doubled slash", "GET", "//api/connectors/oauth/callback", {}, 404, "404 page not found\n"},
      {"escaped path", "GET", "/api/connectors/oauth/%63allback", {}, 404, "404 page not found\n"},
      {"dot segment", "GET", "/api/connectors/x/../oauth/callback", {}, 404, "404 page not found\n"},
      {"script fetch", "GET", cb, {{"Sec-Fetch-Mode", " CORS "}}, 403, forbidden + "sec-fetch-mode=cors"},
      {"frame", "GET", cb, {{"Sec-Fetch-Mode", "nested-navigate"}}, 403, forbidden + "sec-fetch-mode=nested-navigate"},
      {"origin", "GET", cb, {{"Origin", "https://evil.example"}}, 403, forbidden + "origin=https://evil.example"},
      {"null origin", "GET", cb, {{"Sec-Fetch-Mode", "navigate"}, {"Origin", "null"}}, 403, forbidden + "origin=null"},
      {"rebound name", "GET", cb, {{"Host", "evil.example:" + std::to_string(port)}}, 403,
       forbidden + "host=evil.example:" + std::to_string(port)},
      {"other port", "GET", cb, {{"Host", "127.0.0.1:1"}}, 403, forbidden + "host=127.0.0.1:1"},
      {"no port", "GET", cb, {{"Host", "localhost"}}, 403, forbidden + "host=localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Send(port, c.method, c.target, c.headers);
    ASSERT_TRUE(a.arrived);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    // Allow accompanies the 405 alone; on the other refusals it must be absent.
    EXPECT_EQ(a.Header("Allow"), c.status == 405 ? "GET" : "");
  }
  // Not one of the refused requests may have led to a report.
  EXPECT_EQ(platform.Count(), 0u);
}

TEST_F(Catcher, ReportsTopLevelNavigationsWithTheQueryAsReceived) {
  // Mixes escapes, a plus and an empty value: decoding and encoding the query again would be
  // likely to change at least one of them.
  const std::string target = "/api/connectors/oauth/callback?code=a%2Fb+c&state=x%20y&scope=%E4%B8%AD&empty=";
  const struct {
    const char* name;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"no fetch metadata", {}},
      {"navigate", {{"Sec-Fetch-Mode", "navigate"}}},
      {"navigate in capitals, blank origin", {{"Sec-Fetch-Mode", " Navigate "}, {"Origin", "  "}}},
      {"localhost", {{"Host", "LocalHost:" + std::to_string(port)}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Answer a = Send(port, "GET", target, cases[i].headers);
    ASSERT_TRUE(a.arrived);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(a.body.find("<title>✅ 授权完成</title>"), std::string::npos);
    EXPECT_NE(a.body.find("授权完成，请回到 Corvane 继续。<br>这个页面可以关掉了。"), std::string::npos);
    // Exactly one report per navigation. The browser's answer waits for the report, so the request
    // is already recorded here and can be read below without the lock.
    ASSERT_EQ(platform.Count(), i + 1);
    const sys::HttpRequest& r = platform.requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "http://platform.example/api/connectors/oauth/device-callback");
    // Compares the whole list, so an additional header or another order fails as well.
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "application/json"}, {"Authorization", "Bearer dev-token-1"}}));
    EXPECT_EQ(r.body, R"({"text":"http://127.0.0.1:)" + std::to_string(port) + target + R"("})");
  }
}

TEST(CatcherReport, GoesToTheBaseWithoutTrailingSlashes) {
  FakePlatform platform;
  Server server;
  server.Port = FreePort();
  // Both slashes must go, or the report's path would begin with three.
  server.Base = "https://platform.example:8443//";
  server.HTTP = platform.Client();
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(Send(server.BoundPort(), "GET", "/api/connectors/oauth/callback").status, 200);
  ASSERT_EQ(platform.Count(), 1u);
  EXPECT_EQ(platform.requests[0].url, "https://platform.example:8443/api/connectors/oauth/device-callback");
  // Headers keep their order, so index 1 is Authorization. No token was set, which leaves the
  // scheme with nothing behind it.
  EXPECT_EQ(platform.requests[0].headers[1].second, "Bearer ");
}

// Success takes status 200 together with a boolean true in "ok"; {"ok":"true"} and a 201 both
// fail. The reason shown is a non-empty message, else error, else the status. So a 401 with an
// empty message and the error "bad token" shows "bad token". A failed call shows the client's own
// error behind a prefix.
TEST_F(Catcher, ShowsWhyThePlatformDidNotTakeTheCallback) {
  auto reply = [](int status, std::string body) -> zum::Result<sys::HttpResponse> {
    return sys::HttpResponse{status, std::move(body), false};
  };
  const struct {
    const char* name;
    zum::Result<sys::HttpResponse> reply;
    int status;
    std::string shown;  // in the page's paragraph, escaped
  } cases[] = {
      {"ok", reply(200, R"({"ok":true,"message":"ignored"})"), 200, ""},
      {"ok false with message", reply(200, R"({"ok":false,"message":"授权码已过期","error":"expired"})"), 502, "授权码已过期"},
      {"error only", reply(400, R"({"error":"state mismatch"})"), 502, "state mismatch"},
      {"markup in the reason", reply(200, R"({"ok":false,"message":"<b>x</b> & 'y' \"z\""})"), 502,
       "&lt;b&gt;x&lt;/b&gt; &amp; &#39;y&#39; &#34;z&#34;"},
      {"ok on another status", reply(201, R"({"ok":true})"), 502, "平台返回 HTTP 201"},
      {"ok as text", reply(200, R"({"ok":"true"})"), 502, "平台返回 HTTP 200"},
      {"not JSON", reply(500, "<html>oops</html>"), 502, "平台返回 HTTP 500"},
      {"empty message", reply(401, R"({"message":"","error":"bad token"})"), 502, "bad token"},
      {"unreachable", zum::Fail("dial tcp: connection refused"), 502, "平台不可达：dial tcp: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Earlier reports ran on other threads that read reply under this mutex, so it is replaced
      // under it too.
      std::lock_guard lk(platform.mu);
      platform.reply = c.reply;
    }
    Answer a = Send(port, "GET", "/api/connectors/oauth/callback?code=1");
    ASSERT_TRUE(a.arrived);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
    // The success page has its own test; this one goes on to the failure page.
    if (c.status == 200) continue;
    EXPECT_NE(a.body.find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(a.body.find("<title>❌ 授权没有完成</title>"), std::string::npos);
    // Matches the paragraph from tag to tag: the reason must be escaped, while the line break
    // before the hint must remain markup.
    EXPECT_NE(a.body.find("<p>" + c.shown + "<br>请回到 Corvane 连接器面板重新点一次「去授权」。</p>"), std::string::npos) << a.body;
  }
}

TEST(CatcherReport, ReachesThePlatformThroughTheDefaultClient) {
  // Nothing listens at the platform's port: the real client's failure shows on the page.
  Server server;
  // HTTP stays empty, which selects the built-in client.
  server.Port = FreePort();
  server.Base = "http://127.0.0.1:" + std::to_string(FreePort());
  ASSERT_TRUE(server.Start());
  Answer a = Send(server.BoundPort(), "GET", "/api/connectors/oauth/callback");
  ASSERT_TRUE(a.arrived);
  EXPECT_EQ(a.status, 502);
  // Only the prefix is compared, as the cause behind it is worded by the system.
  EXPECT_NE(a.body.find("<p>平台不可达："), std::string::npos) << a.body;
}

TEST_F(Catcher, ReportsSeveralCallbacksAtOnce) {
  // Closed before either browser starts, so neither report can finish before the other arrives. A
  // server that handled reports one by one would never record the second.
  platform.Hold();
  auto first = std::async(std::launch::async, [&] { return Send(port, "GET", "/api/connectors/oauth/callback?n=1"); });
  auto second = std::async(std::launch::async, [&] { return Send(port, "GET", "/api/connectors/oauth/callback?n=2"); });
  // Should this fail, the futures' destructors first wait for both Sends, which end at their own
  // time limit; TearDown opens the gate after that.
  ASSERT_TRUE(platform.WaitFor(2)) << "waited for two reports under way together";
  platform.Release();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
}

TEST_F(Catcher, StopReturnsWhileAReportIsUnderWay) {
  platform.Hold();
  auto browser = std::async(std::launch::async, [&] { return Send(port, "GET", "/api/connectors/oauth/callback"); });
  ASSERT_TRUE(platform.WaitFor(1)) << "waited for the report to reach the platform";
  // Runs on its own thread, so a Stop that waits for the report shows as a failed expectation and
  // does not hang the test.
  auto stopping = std::async(std::launch::async, [&] { server.Stop(); });  // with the report still held
  const bool returned = stopping.wait_for(kWait) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Stop waited for the report under way";
  // Lets a blocked Stop finish, since get() below would otherwise never return.
  if (!returned) platform.Release();
  stopping.get();
  EXPECT_EQ(server.BoundPort(), 0);
  EXPECT_FALSE(browser.get().arrived) << "the connection is closed by Stop";
  server.Stop();  // again: nothing
  Answer after = Send(port, "GET", "/api/connectors/oauth/callback");
  EXPECT_FALSE(after.arrived) << "nothing listens after Stop";
  platform.Release();  // the report ends; its answer goes nowhere
}

// The first exchange matters: a served connection can leave the port in TIME_WAIT, and a second
// Start must bind it all the same. It also shows that one Server object can be started again after
// Stop.
TEST_F(Catcher, StartsAgainOnTheSamePortAfterServing) {
  ASSERT_EQ(Send(port, "GET", "/api/connectors/oauth/callback").status, 200);
  server.Stop();
  auto st = server.Start();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(server.BoundPort(), port);
  EXPECT_EQ(Send(port, "GET", "/api/connectors/oauth/callback").status, 200);
}

// Sharing the port would split callbacks between two listeners, so the second Start has to fail
// with a message naming port and cause.
TEST_F(Catcher, ATakenPortIsReportedAndNotShared) {
  Server second;
  second.Port = port;
  auto st = second.Start();
  ASSERT_FALSE(st);
  const std::string head = "回环端口 " + std::to_string(port) + " 被占用（连接器自动回跳不可用，授权将走手工粘贴）: ";
  EXPECT_TRUE(st.error().message.starts_with(head)) << st.error().message;
  EXPECT_GT(st.error().message.size(), head.size()) << "the cause follows";
  EXPECT_EQ(second.BoundPort(), 0);
  // Stopping a server whose Start failed must do nothing, in particular nothing to the first one.
  second.Stop();
  EXPECT_EQ(Send(port, "GET", "/api/connectors/oauth/callback").status, 200) << "the first catcher still serves";
}

TEST(CatcherPort, DefaultsWhenNotPositive) {
  // The default port may be taken on this machine; either way the message names it.
  Server server;
  server.Port = -1;
  auto st = server.Start();
  if (st) EXPECT_EQ(server.BoundPort(), 38471);
  else EXPECT_NE(st.error().message.find("回环端口 38471 "), std::string::npos) << st.error().message;
}

}  // namespace

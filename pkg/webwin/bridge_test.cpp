/*
 * Drives a real bridge over loopback sockets, with blocking clients in the role of the browser
 * page. The fixture binds a few methods and replaces the window opener by a recorder, so no
 * browser starts. Tests adjust the options, call Start, then connect through page(), or through
 * Page and get when they need a wrong host, origin or secret. The tests on closing depend on time:
 * they drop a connection and watch what the bridge does after the grace time.
 */
#include "pkg/webwin/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using webwin::Json;

// The 3 skips "#s=" itself.
std::string secretOf(const std::string& url) { return url.substr(url.find("#s=") + 3); }

// A page's connection with an io context of its own. Destroying it drops the socket without a
// closing handshake, which the bridge sees as the page going away.
struct Page {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  // Dials the bridge with the given Origin; false when the handshake is refused.
  bool Dial(int port, const std::string& origin) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return false;
    // Sets the Origin header that a browser would add by itself; an empty one leaves the header
    // out.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
      if (!origin.empty()) r.set(http::field::origin, origin);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    return !ec;
  }
  void Send(const Json& j) { ws.write(asio::buffer(j.dump())); }
  // The next message, or null when the connection ended.
  Json Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return nullptr;
    return Json::parse(beast::buffers_to_string(buf.data()));
  }
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

HttpReply get(int port, const std::string& target, const std::string& host, const std::string& origin = "") {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  if (!origin.empty()) req.set(http::field::origin, origin);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(s, buf, res, ec);
  HttpReply r{static_cast<int>(res.result_int()), res.body(), {}};
  for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
  return r;
}

struct Fixture : ::testing::Test {
  webwin::Options opts;
  webwin::BridgeConfig cfg;
  std::vector<std::string> opened;
  // Guards opened, which the window opener fills.
  std::mutex mu;
  // Atomic because onBeforeClose runs on the bridge's io thread while the test reads the count.
  std::atomic<int> closeAsked{0};
  bool keepOnClose = true;
  std::unique_ptr<webwin::Bridge> bridge;

  void SetUp() override {
    opts.assets = {{"index.html", "<html>page</html>"}, {"logo.png", "PNG"}};
    opts.methods["Echo"] = [](const Json& args) -> zum::Result<Json> { return args; };
    opts.methods["Fail"] = [](const Json&) -> zum::Result<Json> { return zum::Fail("无平台信息"); };
    // Throws for arrays of fewer than six entries, to show that an exception comes back as an
    // error reply.
    opts.methods["Throw"] = [](const Json& args) -> zum::Result<Json> { return args.at(5); };
    opts.onBeforeClose = [this](webwin::Window&) {
      ++closeAsked;
      return keepOnClose;
    };
    cfg.closeGrace = std::chrono::milliseconds(300);
    cfg.openWindow = [this](const std::string& url) {
      std::lock_guard lk(mu);
      opened.push_back(url);
      return zum::Ok();
    };
  }
  // The bridge copies the options and configuration, so tests have to change them before this
  // call.
  void Start() {
    auto b = webwin::Bridge::Start(opts, cfg);
    ASSERT_TRUE(b) << b.error().message;
    bridge = std::move(*b);
  }
  void TearDown() override {
    // Null when the test has already shut the bridge down and reset it. Quit comes first, as Wait
    // would otherwise block.
    if (bridge) {
      bridge->Quit();
      bridge->Wait();
    }
  }
  std::string origin() { return "http://127.0.0.1:" + std::to_string(bridge->Port()); }
  std::string host() { return "127.0.0.1:" + std::to_string(bridge->Port()); }
  // A page that presented the secret.
  std::unique_ptr<Page> page() {
    auto p = std::make_unique<Page>();
    EXPECT_TRUE(p->Dial(bridge->Port(), origin()));
    p->Send({{"type", "hello"}, {"secret", secretOf(bridge->URL())}});
    // Reading "ready" also makes sure that the bridge has counted the page, so a Show that follows
    // finds it connected.
    EXPECT_EQ(p->Read().value("type", ""), "ready");
    return p;
  }
};

TEST_F(Fixture, ServesThePageAndShimOnlyToItsOwnHost) {
  Start();
  auto r = get(bridge->Port(), "/", host());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>page</html>");
  EXPECT_EQ(r.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);
  EXPECT_EQ(r.headers["X-Frame-Options"], "DENY");
  EXPECT_EQ(get(bridge->Port(), "/logo.png", host()).body, "PNG");
  EXPECT_NE(get(bridge->Port(), "/zum.js", host()).body.find("window.zum"), std::string::npos);
  EXPECT_EQ(get(bridge->Port(), "/missing.html", host()).status, 404);
  // The path is just an unknown asset name here, so it gives 404 like any other.
  EXPECT_EQ(get(bridge->Port(), "/../etc/passwd", host()).status, 404);
  EXPECT_EQ(get(bridge->Port(), "/", "evil.example:" + std::to_string(bridge->Port())).status, 403);
  // The Host is compared as text, so "localhost" is refused although it reaches the same machine.
  EXPECT_EQ(get(bridge->Port(), "/", "localhost:" + std::to_string(bridge->Port())).status, 403);
  EXPECT_EQ(get(bridge->Port(), "/", host(), "http://evil.example").status, 403);
  EXPECT_EQ(get(bridge->Port(), "/", host(), origin()).status, 200);
}

TEST_F(Fixture, TheStartPageCarriesTheWindowTitleEscaped) {
  const struct {
    const char* name;
    std::string page, title, served;
  } cases[] = {
      {"plain", "<head><title>Old</title></head>x", "Acme 本机连接", "<head><title>Acme 本机连接</title></head>x"},
      {"markup", "<title>Old</title>", "<img src=x onerror=\"a('1')\">&lt;",
       "<title>&lt;img src=x onerror=&#34;a(&#39;1&#39;)&#34;&gt;&amp;lt;</title>"},
      {"no title element", "<html>page</html>", "Acme", "<html>page</html>"},
      {"no window title", "<title>Old</title>", "", "<title>Old</title>"},
  };
  // The title is put in when a bridge is built, so each case needs a new one. The reset leaves
  // nothing for TearDown after the last case.
  for (const auto& c : cases) {
    opts.assets["index.html"] = c.page;
    opts.title = c.title;
    Start();
    EXPECT_EQ(get(bridge->Port(), "/", host()).body, c.served) << c.name;
    EXPECT_EQ(get(bridge->Port(), "/index.html", host()).body, c.served) << c.name;
    bridge->Quit();
    bridge->Wait();
    bridge.reset();
  }
}

TEST_F(Fixture, ThePageScriptCarriesTheSizeLimits) {
  opts.minWidth = 380, opts.minHeight = 560, opts.maxWidth = 480;
  Start();
  auto shim = get(bridge->Port(), "/zum.js", host()).body;
  // The keys come out in alphabetical order, and a limit that was not set is written as 0.
  EXPECT_NE(shim.find(R"(var limits = {"maxHeight":0,"maxWidth":480,"minHeight":560,"minWidth":380};)"), std::string::npos) << shim;
}

TEST_F(Fixture, CallsAnswerResultsAndErrors) {
  Start();
  auto p = page();
  p->Send({{"type", "call"}, {"id", 1}, {"method", "Echo"}, {"args", {50, "x"}}});
  // Each reply is read before the next call is sent: calls run concurrently, so their replies
  // could otherwise arrive in any order.
  auto r = p->Read();
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["result"], Json({50, "x"}));
  p->Send({{"type", "call"}, {"id", 2}, {"method", "Fail"}, {"args", Json::array()}});
  EXPECT_EQ(p->Read()["error"], "无平台信息");
  p->Send({{"type", "call"}, {"id", 3}, {"method", "Nope"}});
  EXPECT_EQ(p->Read()["error"], "unknown method Nope");
  p->Send({{"type", "call"}, {"id", 4}, {"method", "Throw"}, {"args", Json::array()}});
  auto thrown = p->Read();
  EXPECT_EQ(thrown["id"], 4);
  EXPECT_TRUE(thrown.contains("error"));

  // Emitted from the test's thread; both events are expected in the order they were emitted.
  bridge->Emit("state", {{"status", "connected"}});
  bridge->Emit("wechat-share", nullptr);
  auto e = p->Read();
  EXPECT_EQ(e["type"], "event");
  EXPECT_EQ(e["name"], "state");
  EXPECT_EQ(e["data"]["status"], "connected");
  e = p->Read();
  EXPECT_EQ(e["name"], "wechat-share");
  EXPECT_TRUE(e["data"].is_null());
}

TEST_F(Fixture, ConnectionsWithoutTheSecretAreClosed) {
  std::atomic<int> calls{0};
  opts.methods["Count"] = [&](const Json&) -> zum::Result<Json> { return ++calls; };
  Start();
  // In turn: a call before the hello, a secret of the wrong length, one of the right length but
  // the wrong value, and a hello without a secret.
  const std::vector<Json> firsts = {
      {{"type", "call"}, {"id", 1}, {"method", "Count"}},
      {{"type", "hello"}, {"secret", "00"}},
      {{"type", "hello"}, {"secret", std::string(64, '0')}},
      {{"type", "hello"}},
  };
  for (const auto& first : firsts) {
    Page p;
    ASSERT_TRUE(p.Dial(bridge->Port(), origin()));
    p.Send(first);
    // Sent behind the rejected message to show that the bridge runs nothing that follows it.
    p.Send({{"type", "call"}, {"id", 2}, {"method", "Count"}});
    EXPECT_TRUE(p.Read().is_null()) << first.dump();
    EXPECT_EQ(p.ws.reason().code, websocket::close_code::policy_error);
  }
  EXPECT_EQ(calls, 0);
  // These fail in the handshake already, before a secret could be sent.
  Page foreign;
  EXPECT_FALSE(foreign.Dial(bridge->Port(), "http://evil.example"));
  Page noOrigin;
  EXPECT_FALSE(noOrigin.Dial(bridge->Port(), ""));
  Page other;
  EXPECT_FALSE(other.Dial(bridge->Port(), "http://localhost:" + std::to_string(bridge->Port())));
}

TEST_F(Fixture, ReloadIsNotACloseButLeavingIs) {
  // A grace time that a reload comes back within even on a loaded machine.
  cfg.closeGrace = std::chrono::seconds(3);
  const auto pastGrace = cfg.closeGrace + std::chrono::milliseconds(500);
  Start();
  auto left = std::chrono::steady_clock::now();
  // Connects, presents the secret and leaves at once, which starts the grace time.
  page().reset();
  auto again = page();  // the reload
  // A reload that came back too late would make the count below meaningless, so slowness is
  // reported as such.
  ASSERT_LT(std::chrono::steady_clock::now() - left, cfg.closeGrace) << "the reload did not come back within the grace time";
  // Sleeps past the moment at which the first departure's timer would have fired, had the reload
  // not cancelled it.
  std::this_thread::sleep_for(pastGrace);
  EXPECT_EQ(closeAsked, 0);
  again.reset();
  // Polls for up to 60 seconds, since the close is reported from another thread once the grace
  // time is over.
  auto asked = [&] {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         closeAsked == 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return closeAsked.load();
  };
  ASSERT_EQ(asked(), 1) << "leaving the page was not taken as a close";

  // Hidden by the program: the page going away is no close.
  auto third = page();
  bridge->Hide();
  EXPECT_EQ(third->Read()["type"], "hide");
  third.reset();
  std::this_thread::sleep_for(pastGrace);
  // Still the one from the earlier departure.
  EXPECT_EQ(closeAsked, 1);
}

TEST_F(Fixture, CloseThatIsNotKeptQuits) {
  keepOnClose = false;
  Start();
  // Wait blocks until the close leads to Quit, so it runs on a thread of its own while this one
  // plays the page.
  auto waited = std::async(std::launch::async, [&] { bridge->Wait(); });
  page().reset();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "leaving the page did not quit";
  EXPECT_EQ(closeAsked, 1);
  // Wait has already stopped the bridge, so TearDown must find none.
  bridge.reset();
}

TEST_F(Fixture, ShowOpensTheWindowOnceAndFocusesAConnectedPage) {
  Start();
  bridge->Show();
  // Comes within ten seconds of the first Show with no page connected yet, so no second window is
  // opened.
  bridge->Show();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], bridge->URL());
    // Searching backwards from position 0 makes this a test of the prefix.
    EXPECT_EQ(opened[0].rfind("http://" + host() + "/#s=", 0), 0u);
    // The secret was made by RandomHex(32), which gives 64 characters.
    EXPECT_EQ(secretOf(opened[0]).size(), 64u);
  }
  auto p = page();
  bridge->Show();
  EXPECT_EQ(p->Read()["type"], "show");
  std::lock_guard lk(mu);
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace

/*
 * Sends requests over loopback sockets and checks both what the caller gets and what the server
 * saw. TestServer answers through a handler and records each request, RawHttpServer sends replies
 * that are broken on purpose, and CountingServer measures a huge body without storing it. Requests
 * carry their own proxy variables through envOf, so the machine's settings have no say. The tests
 * of ProxyFor, ParseHttpURL and ResolveURL need no server, and BodyFile supplies the open file for
 * the streamed uploads at the end.
 */
#include "pkg/sys/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/sys/testing.h"
#include "pkg/sys/path.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/fileops.h"
#include "pkg/sys/fileio.h"
#include "pkg/testkit/rawhttp.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One request as the server received it. Header names keep the client's spelling and the map tells
// upper from lower case, so a lookup must use the exact form.
struct Seen {
  std::string method, target, body;
  std::map<std::string, std::string> headers;
};

// A one-thread HTTP server on 127.0.0.1 that answers every request with handler's reply.
class TestServer {
 public:
  using Handler = std::function<http::response<http::string_body>(const Seen&)>;
  // Port 0 lets the system choose a free port, which Port() reads back. The thread starts in the
  // constructor's body, when stop_, mu_ and seen_, declared after thread_, are ready as well.
  explicit TestServer(Handler h) : handler_(std::move(h)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    // A blocked accept() does not wake on close: connect once so the loop sees stop_.
    stop_ = true;
    // A failed connection lands in ec; an exception leaving the destructor would end the program.
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    // The loop uses the members, so they may be destroyed only after the thread has ended.
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Seen> Requests() {
    // The server thread may be adding an entry, so the list is copied under the lock and the copy
    // handed out.
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      // stop_ is set before the destructor connects, so the connection that wakes accept ends the
      // loop without being read.
      if (ec || stop_) return;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      // A request that cannot be read is neither recorded nor answered; the next connection gets
      // its turn.
      if (ec) continue;
      Seen seen{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      // If a header is repeated, the last value stays.
      for (const auto& f : req) seen.headers[std::string(f.name_string())] = std::string(f.value());
      {
        // Recorded before the reply goes out, so a test finds the request as soon as HttpDo has
        // its answer. The lock ends before the handler runs, since a handler may wait for long.
        std::lock_guard lk(mu_);
        seen_.push_back(seen);
      }
      auto res = handler_(seen);
      // Sets Content-Length from the body, which tells the client where the reply ends.
      res.prepare_payload();
      // A client that stops reading early makes the write fail; ec takes that and the server
      // carries on.
      http::write(s, res, ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

http::response<http::string_body> reply(int status, std::string body) {
  // 11 is how Beast writes HTTP/1.1.
  http::response<http::string_body> r{static_cast<http::status>(status), 11};
  r.body() = std::move(body);
  return r;
}

sys::EnvLookup envOf(std::map<std::string, std::string> vars) {
  // The function is set even when the map is empty, so HttpDo never falls back to the process
  // environment. vars is captured by copy, as the parameter is gone once envOf returns.
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

sys::HttpRequest get(std::string url, sys::EnvLookup env) {
  sys::HttpRequest r;
  r.url = std::move(url);
  r.env = std::move(env);
  return r;
}

TEST(Http, SendsMethodHeadersAndBodyAndReturnsStatusAndBody) {
  TestServer srv([](const Seen&) { return reply(201, "made"); });
  sys::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/api/x?y=1";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
  req.body = R"({"a":1})";
  req.env = envOf({});
  auto r = sys::HttpDo(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  EXPECT_FALSE(r->truncated);
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/x?y=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(seen[0].headers["Authorization"], "Bearer t");
}

TEST(Http, ErrorStatusIsAReplyNotAnError) {
  TestServer srv([](const Seen&) { return reply(404, R"({"error":"no"})"); });
  auto r = sys::HttpDo(get("http://127.0.0.1:" + std::to_string(srv.Port()) + "/", envOf({})));
  // A 404 that arrived whole is a success of the transfer; the caller has to look at the status.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"no"})");
}

TEST(Http, LongReplyIsCutAtTheLimit) {
  // Equal to the default maxReply, which these requests leave as it is. The first server sends
  // twice that and 10 bytes more, 2097162 in all.
  const size_t limit = 1 << 20;
  TestServer srv([&](const Seen&) { return reply(200, std::string(limit * 2 + 10, 'z')); });
  auto req = get("http://127.0.0.1:" + std::to_string(srv.Port()) + "/big", envOf({}));
  auto r = sys::HttpDo(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), limit);
  EXPECT_TRUE(r->truncated);

  // A body of exactly the limit is complete. This catches a reader that sets truncated on reaching
  // the limit instead of on passing it.
  TestServer exact([&](const Seen&) { return reply(200, std::string(limit, 'z')); });
  req.url = "http://127.0.0.1:" + std::to_string(exact.Port()) + "/exact";
  r = sys::HttpDo(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), limit);
  EXPECT_FALSE(r->truncated);
}

// A body that stops before its Content-Length or its last chunk is an error, with or without
// a sink; one that is whole, or that has no body by its status or method, is a reply.
TEST(Http, ABodyCutShortIsAnError) {
  struct Case {
    std::string name, method, reply;
    // When true, HttpDo must fail with kErrReplyCut, and body is not looked at.
    bool cut;
    std::string body;     // of a whole reply
    bool chunked = false;  // a chunked cut: Wine's WinHTTP ends it as if whole, Windows reports it
  } cases[] = {
      {"stated length, whole", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello"},
      {"stated length, cut", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'), true, ""},
      {"stated length, no body at all", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, ""},
      {"error page, cut", "GET", "HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\nmissing", true, ""},
      {"chunked, whole", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\n!!!\r\n0\r\n\r\n", false,
       "hello!!!"},
      {"chunked, no last chunk", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, "", true},
      {"chunked, cut inside a chunk", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhel", true, "", true},
      {"ended by the connection", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", false, "to the end"},
      {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, ""},
      {"304 with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n", false, ""},
  };
  for (const auto& c : cases) {
    if (c.chunked && sys::testing::UnderWine()) continue;
    // The reply is sent as written: a server library would correct the length or finish the
    // chunks.
    testkit::RawHttpServer srv([&](const std::string&, const testkit::RawHttpServer::Send& send) { send(c.reply); });
    // The body takes a different way with a sink, so each case runs once without and once with
    // one.
    for (bool sink : {false, true}) {
      SCOPED_TRACE(c.name + (sink ? ", into a sink" : ""));
      auto req = get(srv.URL("/r"), envOf({}));
      req.method = c.method;
      std::string sunk;
      if (sink) req.sink = [&sunk](std::string_view piece) {
        sunk += piece;
        return zum::Status{};
      };
      auto r = sys::HttpDo(req);
      if (c.cut) {
        // Fatal, because the lines below read the error, which a successful result does not have.
        ASSERT_FALSE(r) << "a cut body came back as a whole reply of " << r->body.size() << " bytes";
        EXPECT_TRUE(zum::Is(r.error(), sys::kErrReplyCut)) << r.error().message;
        // The message starts with the method and the address, so it tells which request failed.
        EXPECT_TRUE(r.error().message.starts_with(c.method + " " + req.url + ": ")) << r.error().message;
      } else {
        ASSERT_TRUE(r) << r.error().message;
        // A sink receives the body in place of the response, so each run is checked where its
        // bytes should be.
        EXPECT_EQ(sink ? sunk : r->body, c.body);
      }
    }
  }
  // A refused connection is no cut body.
  auto refused = sys::HttpDo(get("http://127.0.0.1:1/", envOf({})));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(zum::Is(refused.error(), sys::kErrReplyCut)) << refused.error().message;
}

TEST(Http, TimeLimitEndsASlowRequest) {
  // Declared before srv and so destroyed after it: the handler on the server's thread refers to
  // it.
  std::atomic<bool> release{false};
  // The server answers only once it is released (or after two minutes).
  TestServer srv([&](const Seen&) {
    // 12000 waits of 10 ms make the two minutes, a cap that ends the thread even if nothing
    // releases it.
    for (int i = 0; i < 12000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return reply(200, "late");
  });
  auto req = get("http://127.0.0.1:" + std::to_string(srv.Port()) + "/slow", envOf({}));
  // Far below the server's wait, so only the client's own limit can end the request in time.
  req.timeout = std::chrono::milliseconds(300);
  // Wine's WinHTTP ignores its receive timeout and the closing of a blocked request (Windows
  // honours both): there the server answers a while after the time limit, and only the
  // outcome is checked.
  const bool wine = sys::testing::UnderWine();
  std::thread releaser;
  if (wine) releaser = std::thread([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    release = true;
  });
  auto start = std::chrono::steady_clock::now();
  auto r = sys::HttpDo(req);
  auto took = std::chrono::steady_clock::now() - start;
  // Must come before srv is destroyed, since its destructor joins a thread that may still be
  // waiting in the handler.
  release = true;
  // Destroying a thread that is still joinable ends the program, and only the Wine case starts
  // one.
  if (releaser.joinable()) releaser.join();
  EXPECT_FALSE(r) << "the reply came before the time limit ended the request";
  // Not much before the limit: the HTTP library's clock is coarser than ours by a little.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  // 60 s leaves room for a slow machine yet stays under the server's two minutes, so a client that
  // waited for the answer would fail here.
  if (!wine) {
    EXPECT_LT(took, std::chrono::seconds(60)) << "the request outlived its time limit";
  }
}

TEST(Http, RefusedConnectionIsAnError) {
  int port;
  {
    // The server lives only in this block. It yields a port that was just in use and has no
    // listener once the destructor has run.
    TestServer srv([](const Seen&) { return reply(200, ""); });
    port = srv.Port();
  }
  auto r = sys::HttpDo(get("http://127.0.0.1:" + std::to_string(port) + "/", envOf({})));
  ASSERT_FALSE(r);
  // The message must name the host that could not be reached.
  EXPECT_NE(r.error().message.find("127.0.0.1"), std::string::npos);
}

TEST(Http, ProxyVariablesRouteRemoteHostsButNeverLoopback) {
  TestServer proxy([](const Seen&) { return reply(200, "via proxy"); });
  TestServer direct([](const Seen&) { return reply(200, "direct"); });
  auto env = envOf({{"http_proxy", "127.0.0.1:" + std::to_string(proxy.Port())}});

  // Names under .invalid are reserved and do not resolve, so a reply proves that the proxy was
  // asked and that the client did not look the name up first.
  auto r = sys::HttpDo(get("http://platform.invalid/api/local/token", env));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "via proxy");
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // A request to a proxy carries the full address as its target, so only the end is compared.
  EXPECT_TRUE(seen[0].target.ends_with("/api/local/token")) << seen[0].target;
  EXPECT_EQ(seen[0].headers["Host"], "platform.invalid");

  // The same variables are in force, yet the request must reach the other server, since its host
  // is loopback.
  r = sys::HttpDo(get("http://127.0.0.1:" + std::to_string(direct.Port()) + "/", env));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "direct");

}

TEST(Http, ProxyForFollowsTheVariables) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    // The expected proxy address; empty means a direct connection.
    std::string want;
  };
  // HTTP_PROXY alone does nothing for an https address, and upper case wins when both spellings
  // are set. Near the end, the entry with port 443 does not match a request to port 8443, while in
  // the last row it does: https without a port means 443, and the entry is compared in lower case.
  const std::vector<Case> cases = {
      {"https://p.example.com/x", {}, ""},
      {"https://p.example.com/x", {{"HTTPS_PROXY", "http://proxy:3128"}}, "http://proxy:3128"},
      {"https://p.example.com/x", {{"https_proxy", "proxy:3128"}}, "http://proxy:3128"},
      {"https://p.example.com/x", {{"HTTP_PROXY", "proxy:3128"}}, ""},
      {"http://p.example.com/x", {{"HTTP_PROXY", "proxy:3128"}}, "http://proxy:3128"},
      {"http://p.example.com/x", {{"HTTP_PROXY", "a:1"}, {"http_proxy", "b:2"}}, "http://a:1"},
      {"http://localhost:8080/x", {{"HTTP_PROXY", "proxy:3128"}}, ""},
      {"http://127.0.0.1:8080/x", {{"HTTP_PROXY", "proxy:3128"}}, ""},
      {"http://127.9.9.9/x", {{"HTTP_PROXY", "proxy:3128"}}, ""},
      {"http://[::1]:9/x", {{"HTTP_PROXY", "proxy:3128"}}, ""},
      {"http://127.example.com/x", {{"HTTP_PROXY", "proxy:3128"}}, "http://proxy:3128"},
      {"https://p.example.com/x", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "*"}}, ""},
      {"https://p.example.com/x", {{"HTTPS_PROXY", "proxy:1"}, {"no_proxy", "other.com, example.com"}}, ""},
      {"https://example.com/x", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", ".example.com"}}, ""},
      {"https://badexample.com/x", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "example.com"}}, "http://proxy:1"},
      {"https://p.example.com:8443/x", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "p.example.com:443"}}, "http://proxy:1"},
      {"https://p.example.com/x", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "P.Example.com:443"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::ProxyFor(c.url, envOf(c.env)), c.want) << c.url;
}

TEST(Http, ParseHttpURL) {
  // The scheme comes back in lower case, the host keeps its spelling, and the fragment is dropped.
  auto p = sys::ParseHttpURL("HTTPS://Host.example:8443/a/b?c=d#frag");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "Host.example");
  EXPECT_EQ(p->port, 8443);
  EXPECT_EQ(p->target, "/a/b?c=d");
  // Without a port or a path the defaults are filled in: 80 for http, and "/".
  p = sys::ParseHttpURL("http://h");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->port, 80);
  EXPECT_EQ(p->target, "/");
  // In turn: another scheme, no scheme, an empty host, port 0, a port above 65535, and user info
  // before the host.
  for (const char* bad : {"ftp://h/", "h/x", "http:///x", "http://h:0/", "http://h:99999/", "http://u@h/"})
    EXPECT_FALSE(sys::ParseHttpURL(bad)) << bad;
}

TEST(Http, SinkTakesTheWholeBodyInPiecesWhateverTheReplyLimit) {
  // 3 MiB is three times the default maxReply, so a limit applied to the sink as well would show.
  std::string big(3 << 20, '\0');
  // The alphabet repeats every 26 bytes, which divides no power of two, so neighbouring blocks of
  // such a size begin with different letters and a swap is noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TestServer srv([&](const Seen&) { return reply(200, big); });
  auto req = get("http://127.0.0.1:" + std::to_string(srv.Port()) + "/big", envOf({}));
  std::string got;
  size_t pieces = 0, largest = 0;
  req.sink = [&](std::string_view chunk) -> zum::Status {
    got.append(chunk);
    ++pieces;
    largest = std::max(largest, chunk.size());
    return {};
  };
  auto r = sys::HttpDo(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_FALSE(r->truncated);
  // Compared inside EXPECT_TRUE, so that a failure prints the size and not 3 MiB of text.
  EXPECT_TRUE(got == big) << "got " << got.size() << " bytes";
  EXPECT_GT(pieces, 1u);
  // A client that gathered the body first would hand over all 3 MiB at once and fail here.
  EXPECT_LE(largest, size_t{1} << 20) << "the body arrived in one piece";
}

TEST(Http, SinkErrorStopsTheTransferAndIsTheResult) {
  // Small enough for the socket buffers: a client that stops reading may keep its connection
  // open (Wine's WinHTTP does), and the one-thread server must still finish its write.
  const size_t size = 256 << 10;
  TestServer srv([&](const Seen&) { return reply(200, std::string(size, 'x')); });
  auto req = get("http://127.0.0.1:" + std::to_string(srv.Port()) + "/big", envOf({}));
  size_t seen = 0;
  req.sink = [&](std::string_view chunk) -> zum::Status {
    // Counted before the error is returned, so seen holds all that was handed over.
    seen += chunk.size();
    return zum::Fail("disk full");
  };
  auto r = sys::HttpDo(req);
  ASSERT_FALSE(r);
  // The sink's message comes back unchanged, with no method or address put in front.
  EXPECT_EQ(r.error().message, "disk full");
  // Holds only if the transfer stopped early, and needs the first piece to be smaller than the 256
  // KiB reply.
  EXPECT_LT(seen, size);
}

// /a -> /b (302), /b answers "b", /loop -> itself, /rel/x -> "y" relative, /see -> /b (303),
// /keep -> /echo (307), /echo tells the method and body it got.
http::response<http::string_body> redirects(const Seen& s) {
  // The redirect has a body of its own, so a test can tell whether that text reached the caller or
  // the sink by mistake.
  auto to = [](int status, const char* where) {
    auto r = reply(status, "redirect body");
    r.set(http::field::location, where);
    return r;
  };
  // The query is cut for choosing the branch only: "/rel/y?q=1" takes the /rel/y branch, whose
  // answer still shows the whole target.
  std::string path = s.target.substr(0, s.target.find('?'));
  if (path == "/a") return to(302, "/b");
  if (path == "/b") return reply(200, "b");
  if (path == "/loop") return to(302, "/loop");
  // Relative on purpose: seen from /rel/x it must lead to /rel/y?q=1.
  if (path == "/rel/x") return to(301, "y?q=1");
  if (path == "/rel/y") return reply(200, "rel " + s.target);
  if (path == "/see") return to(303, "/echo");
  if (path == "/keep") return to(307, "/echo");
  if (path == "/echo") return reply(200, s.method + " " + s.body);
  return reply(404, "");
}

TEST(Http, RedirectsAreFollowedUpToTheLimit) {
  TestServer srv(redirects);
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());
  struct Case {
    const char* name;
    std::string method, path;
    int maxRedirects;
    bool ok;
    // Not looked at when ok is false, as an error carries no response.
    int status;
    std::string body;  // or a part of the error
  } cases[] = {
      {"none: the redirect is the answer", "GET", "/a", 0, true, 302, "redirect body"},
      {"followed", "GET", "/a", 1, true, 200, "b"},
      {"relative location", "GET", "/rel/x", 5, true, 200, "rel /rel/y?q=1"},
      {"303 turns a POST into a GET", "POST", "/see", 5, true, 200, "GET "},
      {"307 keeps the POST and its body", "POST", "/keep", 5, true, 200, "POST data"},
      {"one too many", "GET", "/loop", 3, false, 0, "3 redirects"},
  };
  for (const auto& c : cases) {
    auto req = get(base + c.path, envOf({}));
    req.method = c.method;
    // /echo repeats the method and the body. After the 303 it answers "GET " with nothing behind
    // the blank, so the POST data was dropped; after the 307 it answers "POST data".
    if (c.method == "POST") req.body = "data";
    req.maxRedirects = c.maxRedirects;
    auto r = sys::HttpDo(req);
    ASSERT_EQ(bool(r), c.ok) << c.name << ": " << (r ? r->body : r.error().message);
    if (!c.ok) {
      // /loop with 3 redirects allowed is requested four times, and the fourth redirect gives
      // "stopped after 3 redirects".
      EXPECT_NE(r.error().message.find(c.body), std::string::npos) << c.name << ": " << r.error().message;
      continue;
    }
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

TEST(Http, SinkReceivesOnlyTheFinalBodyAfterRedirects) {
  TestServer srv(redirects);
  auto req = get("http://127.0.0.1:" + std::to_string(srv.Port()) + "/a", envOf({}));
  req.maxRedirects = 2;
  std::string got;
  req.sink = [&](std::string_view chunk) -> zum::Status {
    got.append(chunk);
    return {};
  };
  auto r = sys::HttpDo(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // The 302 of /a carried "redirect body"; none of it may come before the "b".
  EXPECT_EQ(got, "b");
}

TEST(Http, RedirectCheckSeesEachHopAndItsErrorEndsTheRequest) {
  TestServer srv(redirects);
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());
  auto req = get(base + "/rel/x", envOf({}));
  req.maxRedirects = 5;
  std::vector<std::string> asked;
  req.checkRedirect = [&](const std::string& url) -> zum::Status {
    asked.push_back(url);
    return {};
  };
  auto r = sys::HttpDo(req);
  ASSERT_TRUE(r) << r.error().message;
  // /rel/x redirects once. The starting address itself is not put to the check, so there is one
  // entry and not two.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("/rel/y?q=1"), std::string::npos) << asked[0];

  // The same request again, with a check that refuses. The error has a kind of its own, so the
  // test can tell it from one made by HttpDo.
  req.checkRedirect = [](const std::string& url) { return zum::Fail("refused " + url, "test.refused"); };
  r = sys::HttpDo(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "test.refused");
  // Two requests come from the first run, /rel/x and /rel/y, and one from the second, which
  // stopped after /rel/x.
  EXPECT_EQ(srv.Requests().size(), 3u) << "the refused hop was never requested";
}

TEST(Http, ResolveURLMakesLocationsAbsolute) {
  struct Case {
    std::string base, ref, want;
  } cases[] = {
      {"https://h.example/a/b?x=1", "https://o.example/p", "https://o.example/p"},
      {"https://h.example/a/b", "//o.example:8443/p", "https://o.example:8443/p"},
      {"http://h.example:8080/a/b", "/c", "http://h.example:8080/c"},
      {"https://h.example/a/b?x=1", "c?y=2", "https://h.example:443/a/c?y=2"},
      {"https://h.example/a/b", "?y=2", "https://h.example:443/a/b?y=2"},
      {"http://[::1]:9/a", "/b", "http://[::1]:9/b"},
  };
  for (const auto& c : cases) {
    auto r = sys::ResolveURL(c.base, c.ref);
    ASSERT_TRUE(r) << c.ref << ": " << r.error().message;
    // The port may be written out; what counts is where it leads.
    auto got = sys::ParseHttpURL(*r), want = sys::ParseHttpURL(c.want);
    // Joining the parts into one string compares scheme, host, port and target in a single check,
    // with the default port already filled in on both sides.
    EXPECT_EQ(got->scheme + got->host + std::to_string(got->port) + got->target,
              want->scheme + want->host + std::to_string(want->port) + want->target)
        << c.ref;
  }
  // An absolute ref is returned without using the base, but it must still pass ParseHttpURL, which
  // refuses ftp.
  EXPECT_FALSE(sys::ResolveURL("https://h.example/", "ftp://o.example/"));
}

// ---- request bodies streamed from an open file ----

// A file of the given bytes in a scratch folder, open for reading.
struct BodyFile {
  // Declared before reader and so destroyed after it: the file is closed before the folder object
  // goes.
  sys::testing::ScratchDir scratch{"zumbody"};
  std::string path;
  std::optional<sys::FileReader> reader;
  uint64_t length = 0;
  explicit BodyFile(std::string_view data) {
    path = sys::path::Join(scratch.dir, "body.bin");
    // Not ASSERT, which contains a return statement that a constructor does not allow.
    EXPECT_TRUE(sys::WriteFileAtomic(path, data));
    Open();
  }
  // Leaves reader empty. The caller sets path and calls Open before Post, which reads through
  // reader.
  BodyFile() = default;
  void Open() {
    auto r = sys::FileReader::Open(path);
    ASSERT_TRUE(r) << r.error().message;
    // Taken once, at opening. If the file changes later, length keeps the old value, and the test
    // of a shortened file depends on that.
    length = r->Stat()->size;
    reader.emplace(std::move(*r));
  }
  sys::HttpRequest Post(const std::string& url) {
    sys::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/octet-stream"}};
    // Points into this object, so the BodyFile must stay alive and in place until HttpDo has
    // returned.
    req.bodyFile = &*reader;
    req.bodyLength = length;
    // The limit covers the whole upload, and one test sends more than 4 GiB.
    req.timeout = std::chrono::minutes(10);
    req.env = envOf({});
    return req;
  }
};

TEST(HttpBody, AFileIsSentWithItsExactLength) {
  TestServer srv([](const Seen&) { return reply(200, "took"); });
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  BodyFile f(data);
  auto r = sys::HttpDo(f.Post("http://127.0.0.1:" + std::to_string(srv.Port()) + "/up"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "took");
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["Content-Length"], "300000");
  // The length is known from the start, so the body must not go out in chunks.
  EXPECT_EQ(seen[0].headers.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(seen[0].body, data);
}

TEST(HttpBody, AFileThatEndsSoonerFailsTheRequest) {
  TestServer srv([](const Seen&) { return reply(200, "took"); });
  BodyFile f(std::string(200000, 'x'));
  {
    // Shortens the file after BodyFile has noted its length: the request promises 200000 bytes and
    // the file now has 1000.
    auto w = sys::FileWriter::OpenAppend(f.path);
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_TRUE(w->Truncate(1000));
    ASSERT_TRUE(w->Close());
  }
  auto r = sys::HttpDo(f.Post("http://127.0.0.1:" + std::to_string(srv.Port()) + "/up"));
  ASSERT_FALSE(r) << "status " << r->status;
  // The message gives both numbers, what was sent and what was promised.
  EXPECT_NE(r.error().message.find("the file ended after 1000 of 200000 bytes"), std::string::npos) << r.error().message;
}

TEST(HttpBody, ARedirectIsTheAnswerAndReachesNothing) {
  TestServer second([](const Seen&) { return reply(200, "second"); });
  const std::string there = "http://127.0.0.1:" + std::to_string(second.Port()) + "/b";
  TestServer first([&](const Seen&) {
    auto r = reply(302, "moved");
    r.set(http::field::location, there);
    return r;
  });
  BodyFile f("payload");
  auto req = f.Post("http://127.0.0.1:" + std::to_string(first.Port()) + "/a");
  // Redirects are allowed here, so it is the file body and not a limit of 0 that keeps HttpDo from
  // following.
  req.maxRedirects = 5;
  auto r = sys::HttpDo(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(first.Requests().size(), 1u);
  // The second server would have answered 200; an empty list shows that the file was not sent on
  // to it.
  EXPECT_TRUE(second.Requests().empty());
}

// Reads one request and counts its body as it streams by: its length, the bytes that are not
// zero, and the last 16 bytes; answers 200.
class CountingServer {
 public:
  // Takes a single connection: serve() runs once and then the thread ends.
  CountingServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingServer() { Join(); }
  void Join() {
    // The counters are plain fields written by the server's thread, so they may be read only after
    // this. The test for joinable lets the destructor call it again.
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  std::string contentLength, transferEncoding, tail;
  uint64_t length = 0, nonZero = 0;

 private:
  // Headers by hand, then the body straight from the socket: a parser's copies cost minutes
  // over 4 GiB under the sanitizers.
  void serve() {
    boost::system::error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return;
    asio::streambuf head;
    // The read may go past the blank line. n counts the bytes up to and including it; what is left
    // in head after consume is the start of the body.
    size_t n = asio::read_until(s, head, "\r\n\r\n", ec);
    if (ec) return;
    std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
    head.consume(n);
    auto field = [&](std::string name) {
      std::string lower = text;
      // tolower is undefined for negative values, which a plain char may have, hence the cast to
      // unsigned char.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The line break in front makes the name match only at the start of a line. The request line
      // comes first, so each header has one before it.
      size_t at = lower.find("\r\n" + name + ":");
      if (at == std::string::npos) return std::string();
      // Skips the two characters of the line break, the name and the colon, which makes 3 +
      // name.size().
      size_t from = at + 3 + name.size(), to = text.find("\r\n", from);
      return std::string(text::Trim(text.substr(from, to - from)));
    };
    contentLength = field("content-length");
    transferEncoding = field("transfer-encoding");
    // Without a Content-Length no body is waited for; contentLength stays empty and the test sees
    // it.
    const uint64_t want = std::stoull(contentLength.empty() ? "0" : contentLength);
    std::vector<char> chunk(1 << 20), zeros(1 << 20);
    auto count = [&](const char* p, size_t got) {
      length += got;
      // One memcmp passes over a block of zeros quickly; only a block with something else in it is
      // counted byte by byte.
      if (got && std::memcmp(p, zeros.data(), got) != 0)
        for (size_t i = 0; i < got; ++i) nonZero += p[i] != 0;
      // Appending before cutting keeps the last 16 bytes right even when they arrive split over
      // two reads.
      tail += std::string(p, got);
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    };
    // These body bytes came in together with the headers and must be counted before the socket is
    // read again.
    std::string early(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    count(early.data(), early.size());
    while (length < want) {
      // Asks for no more than is left of the body. The minimum is taken in 64 bits, since the rest
      // may not fit in 32.
      size_t got = s.read_some(asio::buffer(chunk.data(), std::min<uint64_t>(chunk.size(), want - length)), ec);
      if (ec) return;
      count(chunk.data(), got);
    }
    // The stated length is that of "counted", seven bytes.
    const std::string res = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\ncounted";
    asio::write(s, asio::buffer(res), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(HttpBody, AFileOfMoreThan4GiBArrivesWhole) {
  // 2^32 + 16 = 4294967312. A length cut to 32 bits would come out as 16.
  const uint64_t size = (uint64_t{4} << 30) + 16;
  BodyFile f;
  {
    auto w = sys::FileWriter::CreateTemp(f.scratch.dir, "sparse", 0600);
    ASSERT_TRUE(w) << w.error().message;
    f.path = w->Path();
    ASSERT_TRUE(w->Truncate(size - 16));  // a hole: no disk space taken where the system has them
    ASSERT_TRUE(w->Close());
    auto a = sys::FileWriter::OpenAppend(f.path);
    ASSERT_TRUE(a) << a.error().message;
    // Sixteen bytes, none of them zero, right after the hole: they bring the file to the full size
    // and mark its end.
    ASSERT_TRUE(a->Write("0123456789abcdef"));
    ASSERT_TRUE(a->Close());
  }
  f.Open();
  ASSERT_EQ(f.length, size);
  CountingServer srv;
  auto r = sys::HttpDo(f.Post("http://127.0.0.1:" + std::to_string(srv.Port()) + "/big"));
  // Makes the counters below readable, as the server's thread has ended by then.
  srv.Join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "counted");
  EXPECT_EQ(srv.contentLength, std::to_string(size));
  EXPECT_EQ(srv.transferEncoding, "");
  EXPECT_EQ(srv.length, size);
  // The hole reads as zeros, so only the 16 bytes at the end count. Another number would mean
  // bytes changed, lost or sent twice.
  EXPECT_EQ(srv.nonZero, 16u);
  EXPECT_EQ(srv.tail, "0123456789abcdef");
}

}  // namespace


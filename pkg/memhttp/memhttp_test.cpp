/*
 * Exercises the in-memory pipe, the HTTP server loop and the client round trip against each other,
 * with no sockets involved. A typical server test starts Served, which runs memhttp::Serve on a
 * second thread over one end of a pipe, sends a request with RoundTrip from the other end and
 * reads the reply with ReadAll. The handler and the request's body callback may run on threads
 * other than the test's, so state they use is copied, atomic, or kept alive until those threads
 * are done. Timing tests use short timeouts for the behaviour and very long bounds for the check,
 * so a slow machine does not fail them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <vector>
#include <thread>

#include "pkg/memhttp/client.h"
#include "pkg/memhttp/conn.h"
#include "pkg/memhttp/http.h"

namespace {

using namespace std::chrono_literals;

TEST(ConnTest, BytesFlowBothWaysAndCloseEnds) {
  // With a window of 4, the 11 bytes cannot be buffered at once, so Write blocks until the reader
  // makes room. That is why it needs its own thread: on this one it would wait forever for the
  // Read below.
  auto [a, b] = memhttp::Pipe(4);
  std::thread t([&] { ASSERT_TRUE(a->Write("hello world")); });
  std::string got;
  char buf[3];
  while (got.size() < 11) {
    auto n = b->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    got.append(buf, *n);
  }
  t.join();
  EXPECT_EQ(got, "hello world");
  a->Close();
  // The peer's close shows up as a successful read of 0 bytes, while a read on the end that was
  // itself closed fails with kErrClosedPipe.
  auto eof = b->Read(buf, sizeof buf);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);
  EXPECT_FALSE(b->Write("x"));
  EXPECT_TRUE(zum::Is(a->Read(buf, 1).error(), memhttp::kErrClosedPipe));
}

TEST(ConnTest, ReadDeadlineAndCloseUnblock) {
  auto [a, b] = memhttp::Pipe();
  b->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  char c;
  EXPECT_TRUE(zum::Is(b->Read(&c, 1).error(), memhttp::kErrTimeout));
  // Clears the expired deadline; left in place, it would make the next Read fail by timeout, and
  // the test would no longer show that Close wakes a blocked reader.
  b->SetReadDeadline(std::nullopt);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    b->Close();
  });
  EXPECT_FALSE(b->Read(&c, 1));
  t.join();
}

// Runs a server for one test on its own thread, with the client end of the pipe open for requests.
// The thread copies the handler and the server end, but whatever the handler captured by reference
// must be declared before the Served object, so that it is destroyed after the join.
struct Served {
  explicit Served(memhttp::Handler h, memhttp::ServeOptions o = {}) {
    auto [c, s] = memhttp::Pipe();
    client = c;
    server = std::thread([s, h, o] { memhttp::Serve(s, h, o); });
  }
  ~Served() {
    // Closing comes before joining: Serve loops waiting for the next request and returns once it
    // sees the connection closed.
    client->Close();
    server.join();
  }
  std::shared_ptr<memhttp::Conn> client;
  std::thread server;
};

TEST(ServeTest, SmallReplyGetsLengthLargeReplyIsChunked) {
  Served srv([](memhttp::Request& r, memhttp::ResponseWriter& w) {
    w.Header().Set("X-Path", r.path + "|" + r.rawQuery);
    if (r.path == "/big") {
      w.Write(std::string(100000, 'x'));
      return;
    }
    w.WriteHeader(201);
    w.Write("small");
  });
  memhttp::ClientRequest req;
  // The path arrives decoded as "/a b", while the query stays as sent, "x=1%202".
  req.target = "/a%20b?x=1%202";
  req.headers.Set("Connection", "keep-alive");
  auto res = memhttp::RoundTrip(srv.client, req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ((*res)->status, 201);
  EXPECT_EQ((*res)->headers.Get("x-path"), "/a b|x=1%202");
  // The 5 bytes fit in the server's hold-back of 2048, so they are still held when the handler
  // returns and their number becomes the Content-Length.
  EXPECT_EQ((*res)->contentLength, 5u);
  EXPECT_EQ(*memhttp::ReadAll(**res), "small");
}

TEST(ServeTest, HeadGetsHeadersWithoutBody) {
  Served srv([](memhttp::Request&, memhttp::ResponseWriter& w) { w.Write("twelve bytes"); });
  memhttp::ClientRequest req;
  req.method = "HEAD";
  auto res = memhttp::RoundTrip(srv.client, req);
  ASSERT_TRUE(res);
  // The handler writes 12 bytes as it would for a GET; the server counts them for the length but
  // sends none of them.
  EXPECT_EQ((*res)->contentLength, 12u);
  EXPECT_EQ(*memhttp::ReadAll(**res), "");
}

TEST(ServeTest, LargeReplyStreamsChunked) {
  Served srv([](memhttp::Request&, memhttp::ResponseWriter& w) { w.Write(std::string(100000, 'x')); });
  auto res = memhttp::RoundTrip(srv.client, {});
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)->status, 200);
  // 100000 bytes exceed the hold-back, so the header leaves before the total is known and the
  // reply is chunked, with no length to report.
  EXPECT_FALSE((*res)->contentLength);
  EXPECT_EQ(memhttp::ReadAll(**res)->size(), 100000u);
}

// However the handler splits its writes around the held-back size, the client gets the same
// bytes, with the length when the handler set one.
TEST(ServeTest, WritesAroundTheHeldBackSizeArriveWhole) {
  struct Case {
    std::vector<size_t> writes;
    bool length;
  };
  // The sizes straddle the 2048-byte hold-back. {2048, 1} fills it exactly and overflows with the
  // next byte; {1, 2047, 70000, 3} fills it in two steps, flushes 72048 bytes together and sends
  // the last 3 directly; {0, 5000} has an empty write first, so the large one still takes the path
  // for an empty hold-back.
  const std::vector<Case> cases = {
      {{100000}, false}, {{100000}, true},   {{10, 100000}, false}, {{10, 100000}, true},
      {{3000, 5}, false}, {{2048, 1}, true}, {{1, 2047, 70000, 3}, false}, {{0, 5000}, true},
  };
  for (const auto& tc : cases) {
    std::string want;
    std::vector<std::string> parts;
    for (size_t i = 0; i < tc.writes.size(); i++) {
      // A different letter per write makes swapped, lost or repeated pieces visible in the
      // comparison.
      parts.emplace_back(tc.writes[i], static_cast<char>('a' + i));
      want += parts.back();
    }
    Served srv([&](memhttp::Request&, memhttp::ResponseWriter& w) {
      if (tc.length) w.Header().Set("Content-Length", std::to_string(want.size()));
      for (auto& p : parts) ASSERT_TRUE(w.Write(p));
    });
    auto res = memhttp::RoundTrip(srv.client, {});
    ASSERT_TRUE(res);
    if (tc.length) {
      EXPECT_EQ((*res)->contentLength, want.size());
    }
    EXPECT_EQ(*memhttp::ReadAll(**res), want) << tc.writes.size() << " writes, first " << tc.writes[0];
  }
}

TEST(ServeTest, ChunkedBodyReachesHandlerAndResponseMayComeFirst) {
  Served srv([](memhttp::Request& r, memhttp::ResponseWriter& w) {
    std::string body;
    char buf[1000];
    for (;;) {
      auto n = r.readBody(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    w.Write("got " + std::to_string(body.size()));
  });
  int calls = 0;
  memhttp::ClientRequest req;
  req.method = "POST";
  req.body = [&](char* b, size_t n) -> zum::Result<size_t> {
    // Three calls deliver data and the fourth returns 0, which ends the body. The expected total
    // of 3 * 32768 = 98304 also fixes the room the client offers per call at 32768, since 50000
    // would be used if it fitted.
    if (calls++ == 3) return size_t{0};
    std::fill(b, b + std::min<size_t>(n, 50000), 'y');
    return std::min<size_t>(n, 50000);
  };
  auto res = memhttp::RoundTrip(srv.client, std::move(req));
  ASSERT_TRUE(res);
  EXPECT_EQ(*memhttp::ReadAll(**res), "got " + std::to_string(3 * 32768));
}

TEST(ServeTest, FailingBodyFailsTheRequestWithItsError) {
  Served srv([](memhttp::Request& r, memhttp::ResponseWriter& w) {
    char buf[100];
    while (true) {
      auto n = r.readBody(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    w.Write("never");
  });
  memhttp::ClientRequest req;
  req.method = "POST";
  // Fails on its first call, before giving any byte; the caller must get this very message back
  // from RoundTrip.
  req.body = [](char*, size_t) -> zum::Result<size_t> { return zum::Fail("upstream_abort: gone"); };
  auto res = memhttp::RoundTrip(srv.client, std::move(req));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "upstream_abort: gone");
}

// The request body fails after the reply's head came: the reply ends with the body's error,
// not with that of the connection closed because of it.
TEST(ServeTest, ABodyFailingAfterTheReplyHeadEndsTheReplyWithItsError) {
  Served srv([](memhttp::Request& r, memhttp::ResponseWriter& w) {
    w.Write(std::string(100000, 'z'));  // goes out at once, the head with it
    char buf[100];
    while (true) {
      auto n = r.readBody(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    w.Write("rest");
  });
  std::promise<void> headRead;
  // A shared_future, because std::function needs a callable that can be copied, and a plain future
  // cannot be.
  std::shared_future<void> headSeen = headRead.get_future().share();
  int calls = 0;
  memhttp::ClientRequest req;
  req.method = "POST";
  req.body = [&calls, headSeen](char* b, size_t) -> zum::Result<size_t> {
    // The first call hands over one byte so that the request gets under way; the second waits
    // until the test has the reply's head, which fixes the order of the two events.
    if (calls++ == 0) {
      b[0] = 'y';
      return size_t{1};
    }
    headSeen.wait();
    return zum::Fail("upstream_abort: gone");
  };
  auto res = memhttp::RoundTrip(srv.client, std::move(req));
  ASSERT_TRUE(res) << res.error().message;
  // Only now may the body fail: RoundTrip has returned, so the error has to come out of ReadAll
  // instead.
  headRead.set_value();
  auto all = memhttp::ReadAll(**res);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "upstream_abort: gone");
}

TEST(ServeTest, SilentClientIsDroppedAfterHeaderTimeout) {
  memhttp::ServeOptions o;
  o.headerTimeout = 30ms;
  auto [c, s] = memhttp::Pipe();
  auto start = std::chrono::steady_clock::now();
  // Runs on the test's own thread, as the client never writes and Serve must return by itself.
  memhttp::Serve(s, [](memhttp::Request&, memhttp::ResponseWriter&) {}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the silent client was kept past the header timeout";
  char x;
  // Reading 0 shows both that the server closed its end and that it sent no 400 reply before doing
  // so.
  EXPECT_EQ(*c->Read(&x, 1), 0u);
}

// A handler learns that its connection is gone, whichever end closed it.
TEST(ServeTest, RequestIsDoneWhenEitherEndCloses) {
  for (bool closeServerEnd : {true, false}) {
    SCOPED_TRACE(closeServerEnd ? "server end closed" : "client end closed");
    auto [c, s] = memhttp::Pipe();
    // Each flag starts at the value that fails the test, so a handler that never ran cannot pass
    // it.
    std::atomic<bool> entered{false}, doneAtStart{true}, woke{false};
    std::thread srv([&, s = s] {
      memhttp::Serve(s, [&](memhttp::Request& r, memhttp::ResponseWriter& w) {
        doneAtStart = r.done.Cancelled();
        entered = true;
        // The sleep of 120s is longer than the 60s bound checked below, so a handler that merely
        // slept to the end is caught too.
        woke = !r.done.Sleep(120s);
        w.Write("too late");
      });
    });
    ASSERT_TRUE(c->Write("GET /w HTTP/1.1\r\nHost: x\r\n\r\n"));
    while (!entered) std::this_thread::sleep_for(1ms);
    auto start = std::chrono::steady_clock::now();
    (closeServerEnd ? s : c)->Close();
    srv.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the handler slept on after the close";
    EXPECT_FALSE(doneAtStart);
    EXPECT_TRUE(woke);
  }
}

// The peer receives each request head byte for byte as written, whether it goes out from the
// caller (no body, a small head) or from a thread of its own (a body, or a head too large to
// sit in a connection's buffer), also through a window smaller than the head; and a peer that
// answers without reading a large head still gets its answer through.
TEST(RoundTripTest, RequestHeadsArriveAsWritten) {
  struct Case {
    const char* name;
    size_t headerBytes;  // size of the one X-Big value
    bool body;
    size_t window;
    bool peerReads;
  };
  const Case cases[] = {
      {"small head", 10, false, 64 * 1024, true},   {"small head, tiny window", 10, false, 4, true},
      {"large head", 40000, false, 4, true},        {"with a body", 10, true, 64 * 1024, true},
      {"large head unread", 60000, false, 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = memhttp::Pipe(c.window);
    // The exact bytes expected, including the order of the header lines. With a body, the 3 bytes
    // "abc" form one chunk, followed by the zero-length chunk that ends the body.
    std::string want = "GET /p?q=1 HTTP/1.1\r\nX-Big: " + std::string(c.headerBytes, 'v') + "\r\nHost: h\r\n";
    want += c.body ? "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" : "\r\n";
    std::string got;
    std::thread peer([&, server = server] {
      char buf[1024];
      // Counts bytes instead of reading to the end of the stream: the client keeps its end open
      // while it waits for the answer, so waiting for a close would hang both sides.
      while (c.peerReads && got.size() < want.size()) {
        auto n = server->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      (void)server->Write("HTTP/1.1 204 No Content\r\n\r\n");
      server->Close();
    });
    memhttp::ClientRequest req;
    req.target = "/p?q=1";
    req.host = "h";
    req.headers.Set("X-Big", std::string(c.headerBytes, 'v'));
    if (c.body) {
      // The flag lives behind a shared_ptr so that copies of the callback agree on whether "abc"
      // was already given.
      auto sent = std::make_shared<bool>(false);
      req.body = [sent](char* b, size_t) -> zum::Result<size_t> {
        if (*sent) return size_t{0};
        *sent = true;
        std::memcpy(b, "abc", 3);
        return size_t{3};
      };
    }
    auto res = memhttp::RoundTrip(client, std::move(req));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ((*res)->status, 204);
    res->reset();
    peer.join();
    if (c.peerReads) {
      EXPECT_EQ(got, want);
    }
  }
}

// Bodies of every size around the read room and the 32 KiB pieces, sent and read back in
// pieces of random sizes, arrive byte for byte, both ways.
TEST(RoundTripTest, RandomBodiesEchoWhole) {
  // A fixed seed makes a failing size and its pieces come back on the next run.
  std::mt19937 rng(7);
  // Sizes at, just below and just above 512, 32768 and 65536, where an off-by-one in buffering
  // would show, besides the empty body and some that take several pieces.
  std::vector<size_t> sizes = {0, 1, 511, 512, 513, 32767, 32768, 32769, 65535, 65536, 65537, 3 * 32768 + 5, 300000};
  for (int i = 0; i < 6; i++) sizes.push_back(rng() % 400000);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string sent(size, '\0');
    for (auto& ch : sent) ch = static_cast<char>(rng());
    // The handler gets a seed and builds its own generator, because rng stays in use on the test's
    // thread and a generator must not be shared between threads.
    Served srv([seed = rng()](memhttp::Request& r, memhttp::ResponseWriter& w) {
      std::mt19937 pick(seed);
      std::string body;
      std::vector<char> buf(70000);
      for (;;) {
        // At least 1, up to the buffer's 70000: asking for 0 bytes would return 0 and look like
        // the end of the body.
        auto n = r.readBody(buf.data(), 1 + pick() % buf.size());
        if (!n || *n == 0) break;
        body.append(buf.data(), *n);
      }
      for (size_t at = 0; at < body.size();) {
        size_t k = std::min<size_t>(body.size() - at, 1 + pick() % 100000);
        ASSERT_TRUE(w.Write(std::string_view(body).substr(at, k)));
        at += k;
      }
    });
    memhttp::ClientRequest req;
    req.method = "POST";
    auto at = std::make_shared<size_t>(0);
    req.body = [&sent, at, pick = std::make_shared<std::mt19937>(rng())](char* b, size_t n) -> zum::Result<size_t> {
      // The last term is at least 1, so k is 0 only when everything was sent, which is how the
      // callback signals the end.
      size_t k = std::min({n, sent.size() - *at, size_t{1} + (*pick)() % 40000});
      std::memcpy(b, sent.data() + *at, k);
      *at += k;
      return k;
    };
    auto res = memhttp::RoundTrip(srv.client, std::move(req));
    ASSERT_TRUE(res) << res.error().message;
    std::string back;
    std::vector<char> buf(90000);
    for (;;) {
      auto n = (*res)->Read(buf.data(), 1 + rng() % buf.size());
      ASSERT_TRUE(n) << n.error().message;
      if (*n == 0) break;
      back.append(buf.data(), *n);
    }
    // Compares with == inside EXPECT_TRUE so that a failure prints the size and not hundreds of
    // thousands of random bytes.
    EXPECT_TRUE(back == sent) << "got " << back.size() << " bytes";
  }
}

// A header value longer than HTTP fields can hold fails the request; it never ends the program.
TEST(RoundTripTest, AnOverlongHeaderValueFailsTheRequest) {
  // Both cases are needed because a request with a body has its head sent from another thread,
  // where an escaping exception would end the program.
  for (bool body : {false, true}) {
    SCOPED_TRACE(body ? "with a body" : "without a body");
    Served srv([](memhttp::Request&, memhttp::ResponseWriter& w) { w.Write("never"); });
    memhttp::ClientRequest req;
    req.headers.Set("X-Big", std::string(70000, 'v'));
    if (body) req.body = [](char*, size_t) -> zum::Result<size_t> { return size_t{0}; };
    auto res = memhttp::RoundTrip(srv.client, std::move(req));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, "field value too large");
  }
}

// "%2F" gives 2 * 16 + 15 = 47, the slash. The failing inputs cover digits that are not
// hexadecimal and an escape cut off by the end of the string.
TEST(UnescapeTest, Cases) {
  EXPECT_EQ(*memhttp::Unescape("a%2Fb+c", true), "a/b c");
  EXPECT_EQ(*memhttp::Unescape("a+c", false), "a+c");
  EXPECT_FALSE(memhttp::Unescape("%zz", true));
  EXPECT_FALSE(memhttp::Unescape("ab%2", true));
}

}  // namespace

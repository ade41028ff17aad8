/*
 * Drives a Hub with hand-made frames and checks the frames, console lines and progress reports it
 * gives back, first on file streams and then against real loopback sockets. A Recorder sits behind
 * the hooks and turns the hub's callbacks into a queue on which the test thread waits. The usual
 * order is "proxy-open", its ack, "proxy-http", any "proxy-body" pieces and "proxy-req-end", after
 * which the frames are collected up to "proxy-end". The callbacks come from the hub's tasks while
 * the test goes on, so what they record is kept under the recorder's mutex. A few smaller tests
 * call the address check, the body pipe, the header-name function and the TCP dialer directly.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <random>
#include <system_error>
#include <thread>

#include "pkg/base/base64.h"
#include "pkg/fence/fence.h"
#include "pkg/fsserver/fsserver.h"
#include "pkg/sys/path.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/testing.h"
#include "pkg/proxy/internal.h"
#include "pkg/proxy/proxy.h"
#include "pkg/proxy/testutil_test.h"
#include "pkg/tunnel/frame.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(NetAllowedTest, LiteralLoopbackOrAllowedNetworksOnly) {
  std::vector<std::string> allow = {"10.0.0.0/8", "not a net", "fd00::/8", "192.168.1.7/32"};
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},   {"127.9.8.7", true},       {"::1", true},          {"::ffff:127.0.0.1", true},
      {"10.1.2.3", true},    {"::ffff:10.1.2.3", true}, {"fd12::1", true},      {"192.168.1.7", true},
      {"192.168.1.8", false}, {"11.0.0.1", false},      {"localhost", false},   {"", false},
      {"fe80::1%eth0", false}, {"127.1", false},        {"example.com", false}, {"0.0.0.0", false},
  };
  for (auto& c : cases) EXPECT_EQ(NetAllowed(c.host, allow), c.ok) << c.host;
  // With an empty list only loopback is left, so an address accepted above is now refused.
  EXPECT_FALSE(NetAllowed("10.1.2.3", {}));
}

// The body pipe keeps the pieces in order, lets a writer run ahead by at most its window, and
// a writer held by a full window is let go when the request stops reading.
TEST(BodyPipeTest, OrderWindowEndAndClose) {
  proxy::BodyPipe p;
  std::string sent;
  std::thread writer([&] {
    // The 80 pieces come to 80 * 32768 + 3160 = 2624600 bytes, about two and a half windows, so
    // the writer cannot finish unless the reader keeps making room. The growing length and
    // changing letter make a lost or swapped piece show up in the comparison.
    for (int i = 0; i < 80; i++) {
      std::string piece(32768 + static_cast<size_t>(i), static_cast<char>('a' + i % 26));
      sent += piece;
      ASSERT_TRUE(p.Write(std::move(piece)));
    }
    p.End();
  });
  std::string got;
  // Smaller than any piece, so one piece takes several reads and the pipe has to remember where it
  // stopped inside it.
  char buf[10000];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // Zero bytes without an error is how the pipe reports the normal end set by End.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got, sent);

  proxy::BodyPipe aborted;
  ASSERT_TRUE(aborted.Write("before"));
  // Abort comes after data is already queued: the reader still gets "before", and only the read
  // after that fails with the given error.
  aborted.Abort(zum::Error{"gone", {}});
  auto first = aborted.Read(buf, sizeof buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "before");
  auto second = aborted.Read(buf, sizeof buf);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "gone");

  proxy::BodyPipe full;
  // A single write of exactly kWindow bytes fits without waiting; the four bytes of the next write
  // are what no longer fit.
  ASSERT_TRUE(full.Write(std::string(proxy::BodyPipe::kWindow, 'x')));
  std::promise<bool> wrote;
  std::thread blocked([&] { wrote.set_value(static_cast<bool>(full.Write("more"))); });
  auto done = wrote.get_future();
  // The timeout is the expected outcome here: the write has not returned while nobody reads.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "a full window holds the writer";
  // This has to come before get() and join(), since nothing else in the test would release the
  // waiting writer. Its Write then returns an error, which the thread stores as false.
  full.CloseRead(zum::Error{"request over", {}});
  EXPECT_FALSE(done.get());
  blocked.join();
}

TEST(CanonicalHeaderNameTest, Cases) {
  EXPECT_EQ(CanonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderName("X-CONTENT-SHA256"), "X-Content-Sha256");
  // A space is not allowed in a header name, so the text comes back unchanged rather than with its
  // words capitalised.
  EXPECT_EQ(CanonicalHeaderName("bad name"), "bad name");
}

// Collects the frames and console output of a hub.
struct Recorder {
  // Guards the fields below, which the hooks change from the hub's threads. FileStreamTest uses
  // the same mutex and condition variable for what its handler records.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<OutFrame> frames;
  std::vector<std::string> lines;
  std::vector<Progress> progress;
  int64_t bytesUp = 0;

  // The hooks capture this recorder by pointer, so it must outlive the hub they are given to; the
  // tests declare it ahead of the hub. The file-system handler and the thread starter stay unset
  // for the test to fill in.
  Hooks hooks() {
    Hooks h;
    h.send = [this](const OutFrame& f) {
      std::lock_guard lk(mu);
      frames.push_back(f);
      // A payload sent as its text is kept as the JSON it stands for.
      if (!f.payloadText.empty()) {
        EXPECT_FALSE(f.payload);
        frames.back().payload = nlohmann::ordered_json::parse(f.payloadText);
        // Dumping the parsed value again must give the same text byte for byte, which holds the
        // sender's ready-made text to DumpJSON's form. The ordered JSON type keeps the keys in the
        // order they were parsed.
        EXPECT_EQ(tunnel::DumpJSON(*frames.back().payload), f.payloadText);
        // Cleared so that tests find the payload in one place, however the frame was sent.
        frames.back().payloadText.clear();
      }
      cv.notify_all();
    };
    h.print = [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
      cv.notify_all();
    };
    h.progress = [this](const Progress& p) {
      std::lock_guard lk(mu);
      progress.push_back(p);
    };
    h.addBytesUp = [this](int64_t n) {
      std::lock_guard lk(mu);
      bytesUp += n;
    };
    // An empty list leaves only loopback targets open, unless a test replaces this hook.
    h.allowNetworks = [] { return std::vector<std::string>{}; };
    return h;
  }
  // Takes the oldest frame out of the queue, whatever its id. After 60 s without one it records a
  // failure and returns a frame with an empty type, so that the caller gets control back instead
  // of hanging.
  OutFrame next() {
    std::unique_lock lk(mu);
    bool ok = cv.wait_for(lk, 60s, [&] { return !frames.empty(); });
    if (!ok) {
      ADD_FAILURE() << "no frame within 60 s";
      return {};
    }
    OutFrame f = frames.front();
    frames.pop_front();
    return f;
  }
  // Frames up to and including the "proxy-end" of id.
  std::vector<OutFrame> untilEnd() {
    std::vector<OutFrame> out;
    for (;;) {
      out.push_back(next());
      // The empty type is next()'s answer after a timeout; without this test a missing "proxy-end"
      // would keep the loop going. Ids are not compared, so the result is one stream's frames only
      // while no other stream is sending.
      if (out.back().type == "proxy-end" || out.back().type.empty()) return out;
    }
  }
  // Lines are printed after the frames they follow; wait a little for them.
  bool hasLine(const std::string& l) { return waitLine([&](const std::string& x) { return x == l; }); }
  // Searches all lines printed so far, so a line that came before the call counts too. The
  // predicate runs with mu held and must not call back into the recorder.
  bool waitLine(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return std::any_of(lines.begin(), lines.end(), pred); });
  }
};

// The same size and seed give the same bytes each time, so a test can rebuild the expected body
// from the size alone instead of sharing it with the handler.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

InFrame frame(std::string type, std::string id, Json payload = nullptr) { return InFrame{std::move(type), std::move(id), std::move(payload)}; }

// Reads to the end of the body. On a read error the part already collected is dropped and "ERR:"
// with the message is returned, so an echoing handler cannot pass off a partial body as a whole
// one.
std::string readBody(memhttp::Request& r) {
  std::string body;
  char buf[4096];
  for (;;) {
    auto n = r.readBody(buf, sizeof buf);
    if (!n || *n == 0) return n ? body : "ERR:" + n.error().message;
    body.append(buf, *n);
  }
}

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Hooks h = rec.hooks();
    h.fsHandler = [this] { return memhttp::Handler([this](memhttp::Request& r, memhttp::ResponseWriter& w) { handle(r, w); }); };
    h.progressEvery = 0ms;
    // Throws the same exception type as std::thread does when the system has no thread to give.
    // With threadsLeft at 1 the first start succeeds and brings it to 0, and the next one throws;
    // a negative value is never counted down.
    h.startThread = [this](std::function<void()> body) {
      if (noThreads || threadsLeft == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      if (threadsLeft > 0) --threadsLeft;
      return std::thread(std::move(body));
    };
    hub = std::make_unique<Hub>(h);
  }
  // Chooses the reply by path alone; the query is held apart, so "/echo?x=1" lands in the "/echo"
  // branch. The host and headers are recorded before the branch, whether or not the path is known.
  void handle(memhttp::Request& r, memhttp::ResponseWriter& w) {
    {
      std::lock_guard lk(rec.mu);
      seenHost = r.headers.Get("Host");
      seenHeaders = r.headers;
    }
    if (r.path == "/big") {
      w.Header().Set("Content-Length", "100000");
      w.Write(std::string(100000, 'b'));
    } else if (r.path == "/echo") {
      std::string body = readBody(r);
      {
        std::lock_guard lk(rec.mu);
        seenBody = body;
      }
      w.Header().Set("Content-Type", "text/plain");
      // One name in two spellings: both values must come out under "X-Multi" in the order they
      // were added.
      w.Header().Add("X-Multi", "1");
      w.Header().Add("x-multi", "2");
      w.Write(body);
    } else if (r.path == "/random") {
      // n bytes of seed's stream, written in pieces of random sizes.
      auto q = memhttp::Unescape(r.rawQuery, true);
      // Takes the digits after "n=", so the query must contain it. The size also serves as the
      // seed, which is how the test knows the expected bytes.
      size_t n = std::stoul(q->substr(q->find("n=") + 2));
      std::string body = randomBytes(n, static_cast<uint32_t>(n));
      w.Header().Set("Content-Length", std::to_string(n));
      std::mt19937 pick(static_cast<uint32_t>(n) + 1);
      for (size_t at = 0; at < n;) {
        // Pieces run from 1 to 90000 bytes, so the handler's writes do not line up with the
        // 32768-byte pieces of the data frames. The minimum cuts the last one to what is left.
        size_t k = std::min<size_t>(n - at, 1 + pick() % 90000);
        // A failed write means that the reply can no longer be delivered, so the rest is not
        // tried.
        if (!w.Write(std::string_view(body).substr(at, k))) break;
        at += k;
      }
    } else if (r.path == "/early") {
      w.Write("early");
    } else if (r.path == "/short") {
      // A file that shrank while it was being sent.
      w.Header().Set("Content-Length", "100000");
      w.Write(std::string(5000, 's'));
    } else if (r.path == "/count") {
      char buf[4096];
      for (;;) {
        auto n = r.readBody(buf, sizeof buf);
        if (!n || *n == 0) break;
        // Taken only after the read has returned, so a read waiting for more body does not keep
        // the test from looking at the counter. The notify wakes a test waiting for a certain
        // count.
        std::lock_guard lk(rec.mu);
        bodyBytes += static_cast<int64_t>(*n);
        rec.cv.notify_all();
      }
    } else {
      w.WriteHeader(404);
    }
  }
  // Opens a file stream and takes its ack out of the queue, so that the next frame read belongs to
  // the request. Port 0 is accepted for this host, whereas a TCP target needs 1 to 65535.
  void open(const std::string& id) {
    hub->HandleFrame(frame("proxy-open", id, {{"host", "local.fs"}, {"port", 0}}));
    auto ack = rec.next();
    ASSERT_EQ(ack.type, "proxy-ack");
    ASSERT_EQ(ack.id, id);
    ASSERT_TRUE(ack.ok);
  }

  Recorder rec;
  std::atomic<bool> noThreads{false};  // the system has no thread to give
  std::atomic<int> threadsLeft{-1};    // threads the system still gives; -1: any number
  std::unique_ptr<Hub> hub;
  std::string seenHost, seenBody;
  memhttp::Headers seenHeaders;
  int64_t bodyBytes = 0;  // "/count": the body bytes read so far
};

TEST_F(FileStreamTest, LargeReplyArrivesInFullPieces) {
  open("stream-1");
  EXPECT_TRUE(rec.hasLine("▶ 云端文件访问（共享目录范围内）"));
  hub->HandleFrame(frame("proxy-http", "stream-1", {{"method", "GET"}, {"url", "/big"}, {"headers", Json::object()}}));
  hub->HandleFrame(frame("proxy-req-end", "stream-1", {{"err", ""}}));
  auto frames = rec.untilEnd();
  // One response frame, four data frames and the end.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].type, "proxy-http-resp");
  // The whole text is compared, so key order counts too. The reported host is "pipe" for a file
  // stream, not the name used to open it.
  EXPECT_EQ(frames[0].payload->dump(), "{\"headers\":{\"Content-Length\":[\"100000\"]},\"host\":\"pipe\",\"status\":200}");
  std::vector<size_t> sizes;
  for (size_t i = 1; i < 5; i++) {
    EXPECT_EQ(frames[i].type, "proxy-data");
    sizes.push_back(base64::Decode((*frames[i].payload)["b64"].get<std::string>())->size());
  }
  // 3 * 32768 = 98304, which leaves 1696 of the 100000 bytes for the last piece.
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(frames[5].type, "proxy-end");
  EXPECT_EQ(frames[5].error, "");
  EXPECT_EQ(seenHost, "local.fs");
  std::lock_guard lk(rec.mu);
  // Counts the body's own bytes, not the longer base64 text that carries them.
  EXPECT_EQ(rec.bytesUp, 100000);
  ASSERT_GE(rec.progress.size(), 2u);
  // The first report comes before any data, with the total already known from Content-Length.
  EXPECT_EQ(rec.progress.front().current, 0);
  EXPECT_EQ(rec.progress.front().total, 100000);
  EXPECT_EQ(rec.progress.front().label, "/big");
  EXPECT_EQ(rec.progress.back().current, 100000);
  EXPECT_TRUE(rec.progress.back().done);
  EXPECT_FALSE(rec.progress.back().failed);
  // The code appears twice because the status text carries it as well.
  EXPECT_TRUE(std::find(rec.lines.begin(), rec.lines.end(), "   ✓ 本机回应: 200 200 OK") != rec.lines.end());  // printed before the reply frame
}

// Whatever its size, a reply goes out as full pieces in order, then the rest, then the end;
// whether a task of its own sends them or, without a thread to give, the request itself.
TEST_F(FileStreamTest, RepliesOfEverySizeArriveWholeInOrder) {
  std::mt19937 rng(11);
  // Sizes on both sides of the piece length: 0 gives no data frame, 32768 exactly one, 32769 a
  // second one holding a single byte, and 3 * 32768 no short rest.
  std::vector<size_t> sizes = {0, 1, 32767, 32768, 32769, 3 * 32768, 100000};
  for (int i = 0; i < 3; i++) sizes.push_back(rng() % 600000);
  int stream = 0;
  for (bool sender : {true, false}) {
    for (size_t n : sizes) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", n, sender ? "sending task" : "sent by the request"));
      std::string id = fmt::format("r{}", ++stream);
      open(id);
      {
        std::lock_guard lk(rec.mu);
        // The recorder is shared by all the rounds, so the totals start afresh for each stream.
        rec.progress.clear();
        rec.bytesUp = 0;
      }
      // Set only after open(), because "proxy-open" starts a task too and would use up the single
      // thread.
      threadsLeft = sender ? -1 : 1;  // the request's own task, none for sending
      hub->HandleFrame(frame("proxy-http", id, {{"method", "GET"}, {"url", fmt::format("/random?n={}", n)}, {"headers", Json::object()}}));
      hub->HandleFrame(frame("proxy-req-end", id, {{"err", ""}}));
      auto frames = rec.untilEnd();
      // Given back at once, since the next round's open() needs a thread again.
      threadsLeft = -1;
      ASSERT_GE(frames.size(), 2u);
      EXPECT_EQ(frames.front().type, "proxy-http-resp");
      EXPECT_EQ(frames.back().type, "proxy-end");
      EXPECT_EQ(frames.back().error, "");
      std::string got;
      // Leaves out the response in front and the end behind. With 5 frames the data sits at 1 to
      // 3, and i + 2 < 5 holds for 1 and 2, so the last piece alone may be short.
      for (size_t i = 1; i + 1 < frames.size(); i++) {
        ASSERT_EQ(frames[i].type, "proxy-data");
        EXPECT_EQ(frames[i].payload->dump().substr(0, 8), "{\"b64\":\"");
        auto piece = base64::Decode((*frames[i].payload)["b64"].get<std::string>());
        ASSERT_TRUE(piece);
        if (i + 2 < frames.size()) {
          EXPECT_EQ(piece->size(), 32768u);
        }
        got += *piece;
      }
      // Division rounded up: 32769 bytes give 65536 / 32768 = 2 data frames, and 0 bytes give
      // 32767 / 32768 = 0.
      EXPECT_EQ(frames.size() - 2, (n + 32767) / 32768);
      // Comparing inside EXPECT_TRUE keeps a failure message to the size instead of printing up to
      // 600000 bytes.
      EXPECT_TRUE(got == randomBytes(n, static_cast<uint32_t>(n))) << "got " << got.size() << " bytes";
      std::lock_guard lk(rec.mu);
      EXPECT_EQ(rec.bytesUp, static_cast<int64_t>(n));
      ASSERT_FALSE(rec.progress.empty());
      EXPECT_EQ(rec.progress.back().current, static_cast<int64_t>(n));
      EXPECT_TRUE(rec.progress.back().done);
    }
  }
}

// A send that fails on a data frame ends the stream with that error, whether a sending task or
// the request itself sends the pieces; nothing hangs and no later piece goes out.
TEST(FileStreamSend, AFailedSendEndsTheStreamWithItsError) {
  for (bool sender : {true, false}) {
    // The reply of 400000 bytes makes 13 data frames, so each of these failures strikes while more
    // pieces are still to come.
    for (int throwAt : {1, 2, 5}) {
      SCOPED_TRACE(fmt::format("{} throwAt {}", sender, throwAt));
      Recorder rec;
      Hooks h = rec.hooks();
      auto inner = h.send;
      std::atomic<int> data{0};
      h.send = [&, inner](const OutFrame& f) {
        // Only data frames are counted, so the response and the end still pass. Just the one send
        // throws: a piece sent after it would reach the recorder and upset the frame count below.
        if (f.type == "proxy-data" && ++data == throwAt) throw std::runtime_error("wire broke");
        inner(f);
      };
      h.progressEvery = 0ms;
      std::atomic<int> left{-1};
      // With the starter left unset the hub makes its threads itself and a sending task can start.
      // Otherwise the starter allows only as many threads as left says.
      if (!sender) {
        h.startThread = [&](std::function<void()> body) {
          if (left == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
          if (left > 0) --left;
          return std::thread(std::move(body));
        };
      }
      h.fsHandler = [] {
        return memhttp::Handler([](memhttp::Request&, memhttp::ResponseWriter& w) {
          w.Header().Set("Content-Length", "400000");
          w.Write(std::string(400000, 'z'));
        });
      };
      auto hub = std::make_unique<Hub>(h);
      hub->HandleFrame(frame("proxy-open", "t", {{"host", "local.fs"}, {"port", 0}}));
      ASSERT_EQ(rec.next().type, "proxy-ack");
      // Set after the ack, when the open has already had its thread; the request then takes the
      // only one left and has to send the pieces itself.
      left = sender ? -1 : 1;
      hub->HandleFrame(frame("proxy-http", "t", {{"method", "GET"}, {"url", "/x"}, {"headers", Json::object()}}));
      hub->HandleFrame(frame("proxy-req-end", "t", {{"err", ""}}));
      auto frames = rec.untilEnd();
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().type, "proxy-end");
      EXPECT_NE(frames.back().error.find("wire broke"), std::string::npos) << frames.back().error;
      // For throwAt 5, four data frames got through, and the response and the end make 6.
      EXPECT_EQ(frames.size(), static_cast<size_t>(throwAt + 1));  // resp + data before the throw + end
      // Waits for the hub's tasks while the counters and the recorder that the hooks refer to
      // still exist.
      hub.reset();
    }
  }
}

// With kept threads (no starter of the caller's): streams back to back, stops between them, and
// the hub going away while threads wait idle.
TEST(FileStreamSend, KeptThreadsServeStreamAfterStreamAndEndWithTheHub) {
  Recorder rec;
  Hooks h = rec.hooks();
  h.fsHandler = [] {
    return memhttp::Handler([](memhttp::Request&, memhttp::ResponseWriter& w) { w.Write(std::string(70000, 'k')); });
  };
  auto hub = std::make_unique<Hub>(h);
  for (int i = 0; i < 40; i++) {
    std::string id = fmt::format("k{}", i);
    hub->HandleFrame(frame("proxy-open", id, {{"host", "local.fs"}, {"port", 0}}));
    ASSERT_EQ(rec.next().type, "proxy-ack");
    hub->HandleFrame(frame("proxy-http", id, {{"method", "GET"}, {"url", "/x"}, {"headers", Json::object()}}));
    hub->HandleFrame(frame("proxy-req-end", id, {{"err", ""}}));
    auto frames = rec.untilEnd();
    // 70000 bytes are two pieces of 32768 and one of 4464, so three data frames between the
    // response and the end.
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames.back().error, "");
    // Stops after streams 9, 19, 29 and 39. The open that follows must succeed, so Stop ends the
    // streams of the moment but leaves the hub usable; after the last one the destructor stops it
    // a second time.
    if (i % 10 == 9) hub->Stop();
  }
  hub.reset();
}

TEST_F(FileStreamTest, BodyInSeveralFramesAndHeadersAsSent) {
  open("s2");
  // The Content-Length of 999 contradicts the body sent below. The service must still see exactly
  // the 4 + 4 + 5 = 13 bytes, so the given length does not decide where the body ends.
  hub->HandleFrame(frame("proxy-http", "s2",
                         {{"method", "POST"},
                          {"url", "/echo?x=1"},
                          {"host", "custom.host"},
                          {"headers", {{"x-lower", {"a", "b"}}, {"Content-Length", {"999"}}}}}));
  for (std::string part : {"one,", "two,", "three"}) hub->HandleFrame(frame("proxy-body", "s2", {{"b64", base64::Encode(part)}}));
  hub->HandleFrame(frame("proxy-req-end", "s2", {{"err", ""}}));
  auto frames = rec.untilEnd();
  ASSERT_EQ(frames.size(), 3u);
  // The handler set no Content-Length, yet the reply carries 13, and the headers come out sorted
  // by name.
  EXPECT_EQ(frames[0].payload->dump(),
            "{\"headers\":{\"Content-Length\":[\"13\"],\"Content-Type\":[\"text/plain\"],\"X-Multi\":[\"1\",\"2\"]},"
            "\"host\":\"pipe\",\"status\":200}");
  EXPECT_EQ(*base64::Decode((*frames[1].payload)["b64"].get<std::string>()), "one,two,three");
  EXPECT_EQ(frames[2].error, "");
  EXPECT_EQ(seenBody, "one,two,three");
  EXPECT_EQ(seenHost, "custom.host");
  EXPECT_EQ(seenHeaders.Get("x-lower"), "a");
  // The frame asked for no encoding; the forwarder adds this header itself.
  EXPECT_EQ(seenHeaders.Get("Accept-Encoding"), "gzip");
  EXPECT_TRUE(rec.hasLine("← HTTP 请求: POST /echo?x=1 host=custom.host"));
}

// Two ways for a body to fail after the request has begun: the sender reports an error at its end,
// or a piece is not valid base64. Either reason must reach the error text of the "proxy-end".
TEST_F(FileStreamTest, AbortedOrBrokenBodyFailsTheRequest) {
  struct Case {
    std::string id;
    InFrame last;
    std::string want;
  } cases[] = {
      {"a1", frame("proxy-req-end", "a1", {{"err", "boom"}}), "upstream_abort: boom"},
      {"a2", frame("proxy-body", "a2", {{"b64", "!!!"}}), "body_decode: "},
  };
  for (auto& c : cases) {
    open(c.id);
    // Sent without a "headers" field, which is accepted as having none.
    hub->HandleFrame(frame("proxy-http", c.id, {{"method", "POST"}, {"url", "/echo"}}));
    hub->HandleFrame(c.last);
    auto frames = rec.untilEnd();
    // The end is the only frame: no response goes out, although the handler would have answered
    // with an echo.
    ASSERT_EQ(frames.size(), 1u) << c.id;
    EXPECT_EQ(frames[0].type, "proxy-end");
    EXPECT_TRUE(frames[0].error.starts_with("请求本机服务失败: ")) << frames[0].error;
    EXPECT_NE(frames[0].error.find(c.want), std::string::npos) << frames[0].error;
    // Closing an already finished stream must bring no frame, or the next round's open() would
    // find that instead of its ack.
    hub->HandleFrame(frame("proxy-end", c.id));
  }
}

TEST_F(FileStreamTest, AFrameWithoutAThreadIsAnsweredOnItsStream) {
  noThreads = true;
  // The starter throws underneath this call, which in the real tunnel runs on the task that reads
  // all frames. The hub must therefore turn the exception into an answer for this one id.
  EXPECT_NO_THROW(hub->HandleFrame(frame("proxy-open", "t1", {{"host", "local.fs"}, {"port", 0}})));
  auto ack = rec.next();
  EXPECT_EQ(ack.type, "proxy-ack");
  EXPECT_EQ(ack.id, "t1");
  EXPECT_FALSE(ack.ok);
  EXPECT_TRUE(ack.error.starts_with("start task: ")) << ack.error;

  noThreads = false;
  // The stream is opened while threads can still be had, so this time it is the request that fails
  // to start.
  open("t2");
  noThreads = true;
  EXPECT_NO_THROW(hub->HandleFrame(frame("proxy-http", "t2", {{"method", "GET"}, {"url", "/early"}})));
  auto end = rec.untilEnd();
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].id, "t2");
  EXPECT_TRUE(end[0].error.starts_with("请求本机服务失败: start task: ")) << end[0].error;
  // Body frames behind it find no request and are dropped.
  EXPECT_NO_THROW(hub->HandleFrame(frame("proxy-req-end", "t2", {{"err", ""}})));

  // Nothing of the failed request stays behind: the stream serves the next one.
  noThreads = false;
  hub->HandleFrame(frame("proxy-http", "t2", {{"method", "GET"}, {"url", "/early"}}));
  hub->HandleFrame(frame("proxy-req-end", "t2", {{"err", ""}}));
  auto frames = rec.untilEnd();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, "proxy-http-resp");
  EXPECT_EQ(*base64::Decode((*frames[1].payload)["b64"].get<std::string>()), "early");
  EXPECT_EQ(frames[2].error, "");
}

TEST_F(FileStreamTest, OneRequestPerOpenAndUnknownIds) {
  open("once");
  hub->HandleFrame(frame("proxy-http", "once", {{"method", "GET"}, {"url", "/early"}}));
  hub->HandleFrame(frame("proxy-req-end", "once", {{"err", ""}}));
  EXPECT_EQ(rec.untilEnd().back().error, "");
  // The second payload has no url: on a stream that has served its request the answer is the same,
  // whatever the frame holds.
  for (auto payload : {Json{{"method", "GET"}, {"url", "/early"}}, Json{{"method", "GET"}}}) {
    hub->HandleFrame(frame("proxy-http", "once", payload));
    auto f = rec.untilEnd();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].error, "代理通道未就绪");
  }
  // Frames for ids nobody opened are dropped.
  hub->HandleFrame(frame("proxy-body", "ghost", {{"b64", "eA=="}}));
  hub->HandleFrame(frame("proxy-data", "ghost", {{"b64", "eA=="}}));
  hub->HandleFrame(frame("proxy-end", "ghost"));
}

TEST_F(FileStreamTest, EarlyAnswerWhileTheBodyIsStillComing) {
  open("e1");
  hub->HandleFrame(frame("proxy-http", "e1", {{"method", "POST"}, {"url", "/early"}}));
  // Five pieces make 200000 bytes, well under the pipe's window of 1048576, so these calls do not
  // have to wait even though the handler never reads the body.
  std::string piece(40000, 'z');
  for (int i = 0; i < 5; i++) hub->HandleFrame(frame("proxy-body", "e1", {{"b64", base64::Encode(piece)}}));
  hub->HandleFrame(frame("proxy-req-end", "e1", {{"err", ""}}));
  auto frames = rec.untilEnd();
  EXPECT_EQ(frames.front().type, "proxy-http-resp");
  EXPECT_EQ(frames.back().error, "");
}

TEST_F(FileStreamTest, EarlyAnswerThenNoMoreBody) {
  // The platform stops sending the body once it has the answer (a refused write, say).
  open("e2");
  hub->HandleFrame(frame("proxy-http", "e2", {{"method", "POST"}, {"url", "/early"}}));
  hub->HandleFrame(frame("proxy-body", "e2", {{"b64", base64::Encode("first piece")}}));
  // No "proxy-req-end" was sent, so this returns only if the hub ends the exchange on the reply
  // alone, without waiting for the rest of the body.
  auto frames = rec.untilEnd();
  EXPECT_EQ(frames.front().type, "proxy-http-resp");
  EXPECT_EQ(frames.back().type, "proxy-end");
  EXPECT_EQ(frames.back().error, "");
}

TEST_F(FileStreamTest, SecondRequestWhileTheFirstRunsIsRefused) {
  open("busy");
  hub->HandleFrame(frame("proxy-http", "busy", {{"method", "POST"}, {"url", "/echo"}}));
  hub->HandleFrame(frame("proxy-http", "busy", {{"method", "GET"}, {"url", "/early"}}));
  // The refusal must be the first frame, because "/echo" reads its body to the end before it
  // answers and that end has not been sent.
  auto refused = rec.next();
  EXPECT_EQ(refused.type, "proxy-end");
  EXPECT_EQ(refused.id, "busy");
  EXPECT_EQ(refused.error, "代理通道未就绪");
  // The first request still has its body and its connection.
  hub->HandleFrame(frame("proxy-body", "busy", {{"b64", base64::Encode("still mine")}}));
  hub->HandleFrame(frame("proxy-req-end", "busy", {{"err", ""}}));
  auto frames = rec.untilEnd();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(*base64::Decode((*frames[1].payload)["b64"].get<std::string>()), "still mine");
  EXPECT_EQ(frames[2].error, "");
  EXPECT_EQ(seenBody, "still mine");
  // Once it has ended, the id serves no further request.
  hub->HandleFrame(frame("proxy-http", "busy", {{"method", "GET"}, {"url", "/early"}}));
  EXPECT_EQ(rec.next().error, "代理通道未就绪");
}

// Each request here holds something that would break the lines of an HTTP head: in a header value,
// a header name, the method, the host or the url. Such a request fails while it is being built and
// is answered with one "proxy-end" and no response. The value with the NUL is built with an
// explicit length of 8, since a plain literal would stop at the NUL.
TEST_F(FileStreamTest, RefusesHeadersThatWouldInjectLines) {
  struct Case {
    Json headers;
    std::string want;
  } cases[] = {
      {{{"X-A", {"ok\r\nX-Evil: 1"}}}, "请求构造失败: net/http: invalid header field value for \"X-A\""},
      {{{"X-A", {std::string("nul\0here", 8)}}}, "请求构造失败: net/http: invalid header field value for \"X-A\""},
      {{{"Bad Name", {"v"}}}, "请求构造失败: net/http: invalid header field name \"Bad Name\""},
      {{{"X:Y", {"v"}}}, "请求构造失败: net/http: invalid header field name \"X:Y\""},
  };
  int i = 0;
  for (auto& c : cases) {
    // A new id for each case, as an opened id serves only one request.
    std::string id = "h" + std::to_string(i++);
    open(id);
    hub->HandleFrame(frame("proxy-http", id, {{"method", "GET"}, {"url", "/early"}, {"headers", c.headers}}));
    auto f = rec.untilEnd();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].error, c.want);
  }
  open("m1");
  hub->HandleFrame(frame("proxy-http", "m1", {{"method", "GE T"}, {"url", "/early"}}));
  EXPECT_TRUE(rec.untilEnd()[0].error.starts_with("请求构造失败: "));
  open("host1");
  hub->HandleFrame(frame("proxy-http", "host1", {{"method", "GET"}, {"url", "/early"}, {"host", "a\r\nX-Evil: 1"}}));
  EXPECT_EQ(rec.untilEnd()[0].error, "请求构造失败: http: invalid Host header");
  open("url1");
  hub->HandleFrame(frame("proxy-http", "url1", {{"method", "GET"}, {"url", "/a b\r\nX: 1"}}));
  EXPECT_TRUE(rec.untilEnd()[0].error.starts_with("请求构造失败: parse "));
}

TEST_F(FileStreamTest, TimeLimitEndsAStalledRequest) {
  Hooks h = rec.hooks();
  h.requestTimeout = 100ms;
  h.fsHandler = [] { return memhttp::Handler([](memhttp::Request& r, memhttp::ResponseWriter& w) { w.Write(readBody(r)); }); };
  // Replaces the hub made in SetUp, whose own hooks, including the thread starter that can refuse,
  // go with it. The handler waits for a body whose end is never sent, so only the 100 ms limit can
  // finish the request.
  hub = std::make_unique<Hub>(h);
  open("t1");
  hub->HandleFrame(frame("proxy-http", "t1", {{"method", "POST"}, {"url", "/x"}}));
  auto f = rec.untilEnd();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].error.starts_with("请求本机服务失败: ")) << f[0].error;
  EXPECT_NE(f[0].error.find("deadline"), std::string::npos) << f[0].error;
}

TEST_F(FileStreamTest, ClosingTheStreamEndsARequestStillWaitingForItsBody) {
  open("pe");
  hub->HandleFrame(frame("proxy-http", "pe", {{"method", "POST"}, {"url", "/count"}}));
  for (int i = 0; i < 2; i++) hub->HandleFrame(frame("proxy-body", "pe", {{"b64", base64::Encode(std::string(32768, 'x'))}}));
  {
    // Once 2 * 32768 = 65536 bytes have been counted, the service has read all there is and its
    // next read has to wait. Closing the stream earlier could catch the request at some other
    // point.
    std::unique_lock lk(rec.mu);
    ASSERT_TRUE(rec.cv.wait_for(lk, 30s, [&] { return bodyBytes == 65536; })) << "the service reading what came of the body";
  }
  // The platform closes the stream; the rest of the body and its end never come.
  hub->HandleFrame(frame("proxy-end", "pe"));
  // The fixture keeps the default limit of 180 s, while next() gives up after 60 s, so a request
  // ended only by its time limit would fail the test.
  auto f = rec.untilEnd();
  ASSERT_EQ(f.size(), 1u) << "the request's own end, long before its time limit";
  EXPECT_EQ(f[0].type, "proxy-end");
  EXPECT_TRUE(f[0].error.starts_with("请求本机服务失败: ")) << f[0].error;
}

TEST_F(FileStreamTest, AReplyCutShortEndsWithAnErrorAndAFailedTransfer) {
  open("cut");
  hub->HandleFrame(frame("proxy-http", "cut", {{"method", "GET"}, {"url", "/short"}}));
  hub->HandleFrame(frame("proxy-req-end", "cut", {{"err", ""}}));
  auto f = rec.untilEnd();
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f.front().type, "proxy-http-resp");
  std::string got;
  // The response had gone out before the shortage could be noticed, so the 5000 bytes are still
  // delivered and the error can only travel in the end frame.
  for (size_t i = 1; i + 1 < f.size(); i++) got += *base64::Decode((*f[i].payload)["b64"].get<std::string>());
  EXPECT_EQ(got, std::string(5000, 's')) << "what arrived is passed on";
  EXPECT_TRUE(f.back().error.starts_with("请求本机服务失败: ")) << "a cut reply ended as a whole one: " << f.back().error;
  // Matched by its beginning, since the rest is the error's own text.
  EXPECT_TRUE(rec.waitLine([](const std::string& l) { return l.starts_with("   ✗ 转发请求本机失败: "); }));
  // Taken only after waitLine, which locks the same mutex itself.
  std::lock_guard lk(rec.mu);
  ASSERT_FALSE(rec.progress.empty());
  EXPECT_EQ(rec.progress.back().current, 5000);
  EXPECT_TRUE(rec.progress.back().failed);
  EXPECT_FALSE(rec.progress.back().done);
}

TEST_F(FileStreamTest, LostConnectionFailsWaitingBodies) {
  open("c1");
  hub->HandleFrame(frame("proxy-http", "c1", {{"method", "POST"}, {"url", "/echo"}}));
  // The request has had no body piece yet and waits for one; this call must wake it with the
  // error.
  hub->ConnectionLost();
  auto f = rec.untilEnd();
  EXPECT_NE(f.back().error.find("connection_closed"), std::string::npos) << f.back().error;
}

// The real file-system service behind a file stream.
TEST(FileServiceStreamTest, RoutesThroughFrames) {
  sys::testing::ScratchDir share("zumproxy");
  ASSERT_FALSE(share.dir.empty());
  std::string data(100000, '\0');
  // 7 and 256 have no common factor, so the pattern runs through all 256 byte values, NUL and line
  // breaks included, before it repeats.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  std::string file = sys::path::Join(share.dir, "data.bin");
  ASSERT_TRUE(sys::WriteFileAtomic(file, data));
  fsserver::Deps deps = testing::ShareDeps(share.dir);
  Recorder rec;
  Hooks h = rec.hooks();
  // The state is created once and captured, so each handler made by this hook shares it. The
  // dependencies are captured by reference and are declared ahead of the hub.
  h.fsHandler = [&, files = fsserver::NewState()] { return fsserver::NewHandler(deps, files); };
  Hub hub(h);
  auto get = [&](const std::string& id, const std::string& url) {
    hub.HandleFrame(frame("proxy-open", id, {{"host", "local.fs"}, {"port", 1}}));
    EXPECT_TRUE(rec.next().ok);
    hub.HandleFrame(frame("proxy-http", id, {{"method", "GET"}, {"url", url}, {"headers", {{"Accept", {"*/*"}}}}}));
    hub.HandleFrame(frame("proxy-req-end", id, {{"err", ""}}));
    return rec.untilEnd();
  };
  auto bodyOf = [](const std::vector<OutFrame>& fs) {
    std::string out;
    for (auto& f : fs)
      if (f.type == "proxy-data") out += *base64::Decode((*f.payload)["b64"].get<std::string>());
    return out;
  };

  auto read = get("r1", "/read?path=" + testing::Escape(file) + "&len=100000");
  ASSERT_EQ(read.size(), 6u);
  // A reference into the first frame's payload, valid while the vector lives unchanged.
  auto& hdr = (*read[0].payload)["headers"];
  EXPECT_EQ((*read[0].payload)["status"], 200);
  EXPECT_EQ(hdr["Content-Length"][0], "100000");
  EXPECT_EQ(hdr["X-Content-Size"][0], "100000");
  // A SHA-256 digest has 32 bytes, hence 64 hex digits.
  EXPECT_EQ(hdr["X-Content-Sha256"][0].get<std::string>().size(), 64u);
  // The requested length covers the whole file, so nothing was cut off.
  EXPECT_FALSE(hdr.contains("X-Content-Truncated"));
  std::vector<size_t> sizes;
  for (auto& f : read)
    if (f.type == "proxy-data") sizes.push_back(base64::Decode((*f.payload)["b64"].get<std::string>())->size());
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(bodyOf(read), data);

  auto ls = get("l1", "/ls?path=" + testing::Escape(share.dir));
  EXPECT_EQ((*ls[0].payload)["headers"]["Content-Type"][0], "application/json; charset=utf-8");
  auto j = Json::parse(bodyOf(ls));
  EXPECT_EQ(j["path"], share.dir);
  // The directory holds one file, so the first entry must be it.
  EXPECT_EQ(j["entries"][0]["name"], "data.bin");
  EXPECT_EQ(j["entries"][0]["size"], 100000);

  auto missing = get("m1", "/ls?path=" + testing::Escape(sys::path::Join(share.dir, "nope")));
  EXPECT_EQ((*missing[0].payload)["status"], 404);
  // The path goes through the JSON library, so characters that need escaping look the same on both
  // sides of the comparison.
  EXPECT_EQ(bodyOf(missing), "{\"error\":\"not_found\",\"hint\":" + Json("路径不存在: " + sys::path::Join(share.dir, "nope")).dump() + "}\n");

  auto unknown = get("u1", "/nope");
  EXPECT_EQ((*unknown[0].payload)["status"], 404);
  EXPECT_EQ(bodyOf(unknown), "404 page not found\n");
}

// A loopback server that answers each connection with handle(request text, socket).
class TcpServer {
 public:
  using Fn = std::function<void(const std::string& head, const std::string& body, tcp::socket& s)>;
  // Port 0 lets the system choose a free port, which port() then reports. One thread accepts, and
  // each connection gets a thread of its own.
  explicit TcpServer(Fn fn) : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), fn_(std::move(fn)) {
    t_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acc_.accept(*s, ec);
        // The stop flag is looked at after accept, because the destructor wakes a waiting accept
        // by connecting to it.
        if (ec || stop_) return;
        conns_.emplace_back([this, s] { serve(*s); });
      }
    });
  }
  // Reads one request, records its head, lets the test's function answer and shuts the connection
  // down. A body is read to its end only if the word "chunked" appears in the head, wherever that
  // may be.
  void serve(tcp::socket& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    // read_until may take in more than it searched for: n ends just behind the blank line, and
    // whatever follows is already part of the body.
    std::string head = all.substr(0, n), rest = all.substr(n);
    if (head.find("chunked") != std::string::npos) {
      // The zero-length chunk with its blank line marks the end of a chunked body.
      while (rest.find("0\r\n\r\n") == std::string::npos) {
        char c[4096];
        size_t k = s.read_some(asio::buffer(c), ec);
        if (ec) break;
        rest.append(c, k);
      }
    }
    {
      std::lock_guard lk(mu_);
      // Recorded before the answer is sent, so a test that has received the reply finds its
      // request in heads().
      heads_.push_back(head);
      cv_.notify_all();
    }
    fn_(head, rest, s);
    s.shutdown(tcp::socket::shutdown_both, ec);
  }
  // The accept thread is joined first, since it alone adds to conns_; after that the list no
  // longer grows and can be walked. A connection thread ends only when its function returns, so a
  // function that waits for the peer needs the hub to have closed its side.
  ~TcpServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acc_.local_endpoint(), ec);
    t_.join();
    for (auto& c : conns_) c.join();
  }
  int port() const { return acc_.local_endpoint().port(); }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  bool waitHeads(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return heads_.size() >= n; });
  }

 private:
  // Never run, as the sockets here use blocking calls only. It stands ahead of the acceptor, which
  // is built from it.
  asio::io_context io_;
  tcp::acceptor acc_;
  Fn fn_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> heads_;
  std::vector<std::thread> conns_;
  std::thread t_;
};

void reply(tcp::socket& s, const std::string& text) {
  // The result is ignored: the client may already have closed, and the test judges by the hub's
  // frames.
  boost::system::error_code ec;
  asio::write(s, asio::buffer(text), ec);
}

std::string gzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The single deflate call needs room for the whole result; the inputs here are one repeated
  // letter and shrink far below this size.
  std::string out(in.size() + 100, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(TcpTargetTest, OpenRulesAndMessages) {
  Recorder rec;
  Hooks h = rec.hooks();
  h.allowNetworks = [] { return std::vector<std::string>{"10.0.0.0/8"}; };
  Hub hub(h);
  struct Case {
    Json payload;
    std::string want;
  } cases[] = {
      {{{"host", "127.0.0.1"}, {"port", 0}}, "参数错误（host/port 1-65535）"},
      {{{"host", "127.0.0.1"}, {"port", 70000}}, "参数错误（host/port 1-65535）"},
      {{{"host", "127.0.0.1"}, {"port", "80"}}, "参数错误（host/port 1-65535）"},
      {{{"port", 80}}, "参数错误（host/port 1-65535）"},
      {{{"host", "localhost"}, {"port", 80}}, "目标不在允许网段（当前仅本机回环 127.0.0.1/::1）"},
      {{{"host", "11.2.3.4"}, {"port", 80}}, "目标不在允许网段（当前仅本机回环 127.0.0.1/::1）"},
  };
  for (auto& c : cases) {
    // The same id is used throughout: a refused open leaves nothing behind that would change the
    // answer to the next one.
    hub.HandleFrame(frame("proxy-open", "id", c.payload));
    auto f = rec.next();
    EXPECT_EQ(f.type, "proxy-ack");
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.error, c.want) << c.payload.dump();
  }
  // A port where nothing listens.
  int closedPort;
  {
    // Binding and then dropping the acceptor gives a port number on which nothing listens any
    // more.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  hub.HandleFrame(frame("proxy-open", "id", {{"host", "127.0.0.1"}, {"port", closedPort}}));
  auto f = rec.next();
  std::string addr = "127.0.0.1:" + std::to_string(closedPort);
  // Only the beginning is compared, because the reason behind it is the system's own text.
  EXPECT_TRUE(f.error.starts_with("本机 " + addr + " 连接失败: ")) << f.error;
  EXPECT_TRUE(rec.waitLine([&](const std::string& l) { return l.starts_with("   ✗ 转发失败: " + addr + " ("); }));
}

TEST(TcpTargetTest, ForwardsOnAConnectionOfItsOwnWithGzipAndRedirects) {
  std::string big(50000, 'g');
  // The handler needs the port for its redirect, but it is known only once the server exists.
  // Atomic because the server's threads read it.
  std::atomic<int> port{0};
  TcpServer srv([&](const std::string& head, const std::string& body, tcp::socket& s) {
    if (head.starts_with("GET /gz ")) {
      std::string z = gzip(big);
      reply(s, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(z.size()) + "\r\n\r\n" + z);
    } else if (head.starts_with("GET /hop ")) {
      reply(s, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port.load()) + "/final\r\nContent-Length: 0\r\n\r\n");
    } else if (head.starts_with("GET /away ")) {
      reply(s, "HTTP/1.1 302 Found\r\nLocation: http://example.invalid/x\r\nContent-Length: 0\r\n\r\n");
    } else if (head.starts_with("GET /final ")) {
      reply(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal");
    } else if (head.starts_with("POST /post ")) {
      // Sends back the body as it came over the wire, chunk sizes included, which is why the test
      // takes it apart below.
      reply(s, "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    } else {
      reply(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  });
  port = srv.port();
  Recorder rec;
  Hub hub(rec.hooks());
  std::string addr = "127.0.0.1:" + std::to_string(srv.port());
  // Runs one whole exchange under a new id, up to its end frame. Without body parts the request
  // end follows the request directly.
  auto run = [&](const std::string& id, Json http, std::vector<std::string> bodyParts = {}) {
    hub.HandleFrame(frame("proxy-open", id, {{"host", "127.0.0.1"}, {"port", srv.port()}}));
    auto ack = rec.next();
    EXPECT_TRUE(ack.ok) << ack.error;
    hub.HandleFrame(frame("proxy-http", id, http));
    for (auto& p : bodyParts) hub.HandleFrame(frame("proxy-body", id, {{"b64", base64::Encode(p)}}));
    hub.HandleFrame(frame("proxy-req-end", id, {{"err", ""}}));
    return rec.untilEnd();
  };
  auto body = [](const std::vector<OutFrame>& fs) {
    std::string out;
    for (auto& f : fs)
      if (f.type == "proxy-data") out += *base64::Decode((*f.payload)["b64"].get<std::string>());
    return out;
  };

  auto gz = run("abc", {{"method", "GET"}, {"url", "/gz"}});
  EXPECT_TRUE(rec.hasLine("▶ 云端转发: abc -> 本机 " + addr));
  ASSERT_EQ(gz[0].type, "proxy-http-resp");
  EXPECT_EQ((*gz[0].payload)["host"], addr);
  // The body is passed on unpacked, so the header naming the encoding and the length of the packed
  // form no longer fit it and must be gone.
  EXPECT_FALSE((*gz[0].payload)["headers"].contains("Content-Encoding"));
  EXPECT_FALSE((*gz[0].payload)["headers"].contains("Content-Length"));
  EXPECT_EQ(body(gz), big);
  EXPECT_EQ(gz.back().error, "");

  auto hop = run("abcdefgh", {{"method", "GET"}, {"url", "/hop"}});
  // The console shows at most six characters of an id: "abcdefgh" is cut, while "abc" above was
  // printed whole.
  EXPECT_TRUE(rec.hasLine("▶ 云端转发: abcdef -> 本机 " + addr));
  EXPECT_EQ((*hop[0].payload)["status"], 200);
  EXPECT_EQ(body(hop), "final");

  auto away = run("r2", {{"method", "GET"}, {"url", "/away"}});
  // The redirect leads to a host name, which is not an allowed address. It is not followed, and
  // the 302 itself is the reply.
  EXPECT_EQ((*away[0].payload)["status"], 302);
  EXPECT_EQ((*away[0].payload)["headers"]["Location"][0], "http://example.invalid/x");

  auto post = run("p1", {{"method", "POST"}, {"url", "/post"}, {"headers", {{"Range", {"bytes=0-"}}}}}, {"ab", "cd", "ef"});
  EXPECT_EQ((*post[0].payload)["status"], 201);
  std::string chunked = body(post), plain;
  // Walks the chunks, each a hex size line, the data and a line break. For "2\r\nab\r\n", eol is
  // 1, the data starts at 3 and the next chunk at 1 + 2 + 2 + 2 = 7. The zero size ends the walk.
  for (size_t pos = 0;;) {
    size_t eol = chunked.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    size_t len = std::stoul(chunked.substr(pos, eol - pos), nullptr, 16);
    if (len == 0) break;
    plain += chunked.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  EXPECT_EQ(plain, "abcdef");
  for (auto& head : srv.heads()) EXPECT_EQ(head.find("\r\nX-Evil"), std::string::npos);
  auto heads = srv.heads();
  EXPECT_EQ(heads.back().find("Accept-Encoding"), std::string::npos);  // Range given: no gzip asked
}

TEST(TcpTargetTest, RedirectRules) {
  std::atomic<int> port{0};
  TcpServer srv([&](const std::string& head, const std::string&, tcp::socket& s) {
    // Cuts the path out of the request line: what stands between its first and second space.
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    auto redirect = [&](int status, const std::string& loc) {
      reply(s, fmt::format("HTTP/1.1 {} Moved\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", status, loc));
    };
    std::string self = "http://127.0.0.1:" + std::to_string(port.load());
    // The port has more digits than a 64-bit integer can hold. Like the port that is no number in
    // the next branch, it must lead to the 302 being passed on, not to a failed request.
    if (path == "/bigport") redirect(302, "http://[::1]:99999999999999999999/");
    else if (path == "/badport") redirect(302, "http://[::1]:8x/");
    else if (path == "/t307") redirect(307, "/final");
    else if (path == "/t308") redirect(308, self + "/final");
    else if (path == "/final") reply(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal");
    else reply(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  port = srv.port();
  Recorder rec;
  Hub hub(rec.hooks());
  // Statuses 307 and 308 keep the method, so a DELETE arrives at "/final" as a DELETE. A POST
  // without body frames can be sent again, since there is nothing to repeat.
  struct Case {
    std::string method, url;
    std::vector<std::string> body;
    int status;
    std::string lastRequest;  // the start of the last request line the server saw
  } cases[] = {
      {"GET", "/bigport", {}, 302, "GET /bigport "},
      {"GET", "/badport", {}, 302, "GET /badport "},
      {"GET", "/t307", {}, 200, "GET /final "},
      {"DELETE", "/t308", {}, 200, "DELETE /final "},
      {"POST", "/t307", {}, 200, "POST /final "},
      // A streamed body cannot be sent again: the redirect itself is the answer.
      {"POST", "/t307", {"ab", "cd"}, 307, "POST /t307 "},
      {"PUT", "/t308", {"ab"}, 308, "PUT /t308 "},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string id = "r" + std::to_string(n++);
    hub.HandleFrame(frame("proxy-open", id, {{"host", "127.0.0.1"}, {"port", srv.port()}}));
    ASSERT_TRUE(rec.next().ok);
    hub.HandleFrame(frame("proxy-http", id, {{"method", c.method}, {"url", c.url}}));
    for (auto& p : c.body) hub.HandleFrame(frame("proxy-body", id, {{"b64", base64::Encode(p)}}));
    hub.HandleFrame(frame("proxy-req-end", id, {{"err", ""}}));
    auto f = rec.untilEnd();
    ASSERT_EQ(f[0].type, "proxy-http-resp") << c.method << " " << c.url << ": " << f[0].error;
    EXPECT_EQ((*f[0].payload)["status"], c.status) << c.method << " " << c.url;
    EXPECT_EQ(f.back().error, "");
    // The server notes a request before answering it, so its last entry tells whether the redirect
    // was followed.
    EXPECT_TRUE(srv.heads().back().starts_with(c.lastRequest)) << srv.heads().back();
  }
}

TEST(TcpTargetTest, AnUnexpectedFailureEndsTheRequestWithItsError) {
  TcpServer srv([](const std::string&, const std::string&, tcp::socket& s) {
    reply(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  Recorder rec;
  Hooks h = rec.hooks();
  std::atomic<int> calls{0};
  h.allowNetworks = [&] {
    // The first call belongs to the open and succeeds, so the ack is good; the second comes with
    // the request and throws. The text of the exception must end up in the end frame.
    if (calls++ > 0) throw std::runtime_error("allow list unreadable");
    return std::vector<std::string>{};
  };
  Hub hub(h);
  hub.HandleFrame(frame("proxy-open", "x1", {{"host", "127.0.0.1"}, {"port", srv.port()}}));
  ASSERT_TRUE(rec.next().ok);
  hub.HandleFrame(frame("proxy-http", "x1", {{"method", "GET"}, {"url", "/"}}));
  hub.HandleFrame(frame("proxy-req-end", "x1", {{"err", ""}}));
  auto f = rec.untilEnd();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].error, "请求本机服务失败: allow list unreadable");
}

// A target that closes its connection before the reply's body is whole: the request ends with an
// error, not as a whole reply, whatever framed the body.
TEST(TcpTargetTest, AReplyCutShortEndsWithAnError) {
  const std::string z = gzip(std::string(50000, 'g'));
  // The cut replies fail in different places: 1000 of 100000 declared bytes, a chunked body
  // without its zero chunk, and half of a gzip body whose full length was declared. The last has
  // no length and lacks only the 8 bytes of the gzip trailer, so the closed connection looks like
  // a normal end and only unpacking can show the cut.
  struct Case {
    std::string path, reply;
    bool cut;
  } cases[] = {
      {"/whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwhole", false},
      {"/length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'), true},
      // Its path avoids the word "chunked", which makes the test server wait for a chunked request body.
      {"/unended", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true},
      {"/gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(z.size()) + "\r\n\r\n" +
                    z.substr(0, z.size() / 2),
       true},
      {"/gzip-stream", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + z.substr(0, z.size() - 8),
       true},
  };
  TcpServer srv([&](const std::string& head, const std::string&, tcp::socket& s) {
    // The space behind the path keeps "/gzip" from also answering for "/gzip-stream".
    for (auto& c : cases)
      if (head.starts_with("GET " + c.path + " ")) return reply(s, c.reply);
  });
  Recorder rec;
  Hub hub(rec.hooks());
  for (auto& c : cases) {
    std::string id = "cut" + c.path;
    hub.HandleFrame(frame("proxy-open", id, {{"host", "127.0.0.1"}, {"port", srv.port()}}));
    ASSERT_TRUE(rec.next().ok);
    hub.HandleFrame(frame("proxy-http", id, {{"method", "GET"}, {"url", c.path}}));
    hub.HandleFrame(frame("proxy-req-end", id, {{"err", ""}}));
    auto f = rec.untilEnd();
    // The head is complete in each case, so the response frame has gone out before the missing
    // part can be noticed.
    ASSERT_EQ(f.front().type, "proxy-http-resp") << c.path;
    EXPECT_EQ(f.back().type, "proxy-end");
    if (c.cut) {
      EXPECT_TRUE(f.back().error.starts_with("请求本机服务失败: ")) << c.path << ": " << f.back().error;
    } else {
      EXPECT_EQ(f.back().error, "") << c.path;
    }
  }
}

// A loopback server that takes requests and never answers; it lets go when the peer closes.
void silent(const std::string&, const std::string&, tcp::socket& s) {
  // What arrives is thrown away; the loop ends with the read error that follows the peer's close,
  // which lets the server's destructor join this thread.
  char c[256];
  boost::system::error_code ec;
  while (!ec) s.read_some(asio::buffer(c), ec);
}

TEST(TcpTargetTest, EndingTheHubEndsARequestToASilentTarget) {
  TcpServer srv(silent);
  Recorder rec;
  Hooks h = rec.hooks();
  // Far above the 60 s allowed below, so a quick return can come only from the hub ending the
  // request itself.
  h.requestTimeout = 10min;
  auto hub = std::make_unique<Hub>(h);
  hub->HandleFrame(frame("proxy-open", "s1", {{"host", "127.0.0.1"}, {"port", srv.port()}}));
  ASSERT_TRUE(rec.next().ok);
  hub->HandleFrame(frame("proxy-http", "s1", {{"method", "GET"}, {"url", "/"}}));
  hub->HandleFrame(frame("proxy-req-end", "s1", {{"err", ""}}));
  // Makes sure that the request has arrived and is waiting for a reply, not still connecting, when
  // the hub goes away.
  ASSERT_TRUE(srv.waitHeads(1));
  auto start = std::chrono::steady_clock::now();
  hub.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "ending the hub waited for the request's time limit";
}

TEST(TcpConnTest, CloseWakesABlockedRead) {
  TcpServer srv(silent);
  auto dialed = DialTCP("127.0.0.1", static_cast<uint16_t>(srv.port()), 60s);
  ASSERT_TRUE(dialed) << dialed.error().message;
  std::shared_ptr<memhttp::Conn> conn = *dialed;
  // The server reads up to a blank line before it calls silent(), so a whole head has to be sent
  // for waitHeads to see it.
  ASSERT_TRUE(conn->Write("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(srv.waitHeads(1));
  // Shared with the reader thread, as is the connection, so both stay valid if that thread has to
  // be left behind.
  auto got = std::make_shared<std::promise<zum::Result<size_t>>>();
  std::thread reader([conn, got] {
    char buf[16];
    got->set_value(conn->Read(buf, sizeof buf));
  });
  // Gives the reader time to get into its Read before the connection is closed.
  std::this_thread::sleep_for(50ms);
  conn->Close();
  auto fut = got->get_future();
  if (fut.wait_for(60s) != std::future_status::ready) {
    // A reader that is still stuck cannot be joined without hanging the test as well.
    reader.detach();
    FAIL() << "the read still waits after Close";
  }
  reader.join();
  auto r = fut.get();
  // A close may show up as an error or as the end of the stream; either one means that the read
  // was woken.
  EXPECT_TRUE(!r || *r == 0);
  EXPECT_FALSE(conn->Write("more"));
}

TEST(TcpTargetTest, DataFramesReachTheOpenedConnection) {
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A bare acceptor instead of TcpServer, which would wait for the blank line of an HTTP head that
  // these raw bytes do not have.
  std::thread t([&] {
    tcp::socket s(io);
    acc.accept(s);
    char buf[100];
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    std::lock_guard lk(mu);
    got.assign(buf, n);
    cv.notify_all();
  });
  Recorder rec;
  Hub hub(rec.hooks());
  hub.HandleFrame(frame("proxy-open", "d1", {{"host", "127.0.0.1"}, {"port", acc.local_endpoint().port()}}));
  ASSERT_TRUE(rec.next().ok);
  hub.HandleFrame(frame("proxy-data", "d1", {{"b64", base64::Encode("raw bytes")}}));
  {
    std::unique_lock lk(mu);
    // The bytes are looked at under the same mutex that the server thread holds while storing
    // them, so a wake-up between the test and the wait cannot be missed.
    EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return !got.empty(); })) << "nothing reached the target";
    EXPECT_EQ(got, "raw bytes");
  }
  hub.HandleFrame(frame("proxy-end", "d1"));
  t.join();
}

}  // namespace
}  // namespace proxy

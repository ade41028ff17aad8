// File streams and TCP targets through the real tunnel client and a platform stand-in.
#include "pkg/proxy/tunnel_proxy.h"
#include "pkg/proxy/testutil_test.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <random>
#include <thread>

#include "pkg/base/base64.h"
#include "pkg/base/watchdog.h"
#include "pkg/fence/fence.h"
#include "pkg/fsserver/fsserver.h"
#include "pkg/sys/dir.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"
#include "pkg/testkit/testkit.h"
#include "pkg/tunnel/frame.h"
#include "pkg/ui/ui.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class TunnelProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(share_.dir.empty());
    prev_sink_ = ui::SetOutputSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
    StartClient();
  }
  void TearDown() override {
    StopClient();
    server_.Stop();
    ui::SetOutputSink(prev_sink_);
  }

  // A client with the proxy seam, connected to the stand-in.
  void StartClient() {
    fsserver::Deps deps = testing::ShareDeps(share_.dir);
    Hooks h;
    h.fsHandler = [deps, files = fsserver::NewState()] { return fsserver::NewHandler(deps, files); };
    h.allowNetworks = [] { return std::vector<std::string>{}; };
    tunnel::Deps td;
    td.base_url = server_.HTTPBase();
    td.proxy = NewTunnelProxy(h);
    td.read_line = [] { return std::optional<std::string>(); };
    td.sleep = [](const zum::Context& ctx, std::chrono::milliseconds) { return !ctx.Cancelled(); };
    td.timings.heartbeat = 1h;
    ctx_ = zum::Context();
    client_ = tunnel::New("tok", {}, td);
    {
      std::lock_guard lk(mu_);
      ran_ = false;
    }
    runner_ = std::thread([this] {
      client_->Run(ctx_);
      std::lock_guard lk(mu_);
      ran_ = true;
    });
    peer_ = server_.NextPeer();
    ASSERT_TRUE(peer_ && peer_->Accept());
    ASSERT_TRUE(peer_->Next());  // hello
    peer_->SendText(R"({"type":"welcome"})");
    ASSERT_TRUE(peer_->Next());  // conn-auto
  }
  // Stops Run and lets the client go.
  void StopClient() {
    ctx_.Cancel();
    if (peer_) peer_->Drop();
    zum::Watchdog hung(60s, [] {
      std::fprintf(stderr, "Run or the client's destructor did not return\n");
      std::abort();
    });
    if (runner_.joinable()) {
      while (!runnerDone()) {
        if (auto p = server_.NextPeer(5ms)) p->Refuse(503);  // a reconnect that raced the cancel
      }
      runner_.join();
    }
    client_.reset();
  }
  bool runnerDone() {
    std::lock_guard lk(mu_);
    return ran_;
  }

  void send(const std::string& type, const std::string& id, const nlohmann::json& payload = nullptr) {
    nlohmann::json f{{"type", type}, {"id", id}};
    if (!payload.is_null()) f["payload"] = payload;
    peer_->SendText(f.dump());
  }
  // Frames from the client until the "proxy-end" of id (other frames are kept in order).
  std::vector<nlohmann::json> until(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (;;) {
      auto m = peer_->Next(60s);
      if (!m) {
        ADD_FAILURE() << "no \"" << type << "\" frame within 60 s";
        return out;
      }
      auto j = nlohmann::json::parse(m->data);
      if (j["type"] == "pong") continue;
      out.push_back(j);
      if (j["type"] == type) return out;
    }
  }

  sys::testing::ScratchDir share_{"zumtun"};
  testkit::WsServer server_;
  std::shared_ptr<tunnel::Client> client_;
  std::shared_ptr<testkit::WsPeer> peer_;
  zum::Context ctx_;
  std::thread runner_;
  std::mutex mu_;
  bool ran_ = false;  // Run returned
  std::vector<std::string> lines_;
  ui::OutputSink prev_sink_;
};

// A payload handed over as its text goes on the wire exactly as the payload itself would.
TEST(ToTunnelFrameTest, PayloadTextIsThePayloadsOwn) {
  std::mt19937 rng(5);
  std::vector<nlohmann::ordered_json> payloads;
  for (size_t n : {0, 1, 2, 3, 255, 256, 32768, 32769}) {
    std::string bytes(n, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(rng());
    payloads.push_back({{"b64", base64::Encode(bytes)}});
  }
  payloads.push_back({{"b64", std::string(300, 'a') + "\"\\\n\x01é"}});
  payloads.push_back({{"headers", {{"X", {"1", "2"}}}}, {"host", "pipe"}, {"status", 200}});
  for (const auto& p : payloads) {
    OutFrame direct{"proxy-data", "id1", false, {}, p, {}};
    OutFrame made{"proxy-data", "id1", false, {}, std::nullopt, tunnel::DumpJSON(p)};
    auto a = tunnel::EncodeFrame(ToTunnelFrame(direct));
    auto b = tunnel::EncodeFrame(ToTunnelFrame(made));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
  }
}

TEST_F(TunnelProxyTest, FileStreamReadsThroughFrames) {
  std::string data(100000, 'q');
  std::string file = sys::path::Join(share_.dir, "f.bin");
  ASSERT_TRUE(sys::WriteFileAtomic(file, data));
  send("proxy-open", "fs1", {{"host", "local.fs"}, {"port", 0}});
  auto ack = until("proxy-ack");
  EXPECT_EQ(ack.back(), nlohmann::json::parse(R"({"type":"proxy-ack","id":"fs1","ok":true})"));
  send("proxy-http", "fs1", {{"method", "GET"}, {"url", "/read?path=" + testing::Escape(file) + "&len=100000"}, {"headers", nlohmann::json::object()}});
  send("proxy-req-end", "fs1", {{"err", ""}});
  auto frames = until("proxy-end");
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0]["type"], "proxy-http-resp");
  EXPECT_EQ(frames[0]["payload"]["status"], 200);
  EXPECT_EQ(frames[0]["payload"]["host"], "pipe");
  std::string body;
  std::vector<size_t> sizes;
  for (size_t i = 1; i < 5; i++) {
    auto piece = *base64::Decode(frames[i]["payload"]["b64"].get<std::string>());
    sizes.push_back(piece.size());
    body += piece;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(body, data);
  EXPECT_EQ(frames[5], nlohmann::json::parse(R"({"type":"proxy-end","id":"fs1"})"));
  EXPECT_GE(ui::BytesUp(), 100000);
  std::lock_guard lk(mu_);
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "[local] ▶ 云端文件访问（共享目录范围内）\n"), lines_.end());
}

// The client goes away while file-stream replies are still being sent through it: the
// proxy's tasks end first, and nothing writes through the client afterwards.
TEST_F(TunnelProxyTest, ClientGoesAwayWithTransfersUnderWay) {
  std::string file = sys::path::Join(share_.dir, "big.bin");
  ASSERT_TRUE(sys::WriteFileAtomic(file, std::string(4 << 20, 'z')));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) StartClient();
    for (int i = 0; i < 2; ++i) {
      std::string id = fmt::format("big{}-{}", round, i);
      send("proxy-open", id, {{"host", "local.fs"}, {"port", 0}});
      ASSERT_EQ(until("proxy-ack").back()["ok"], true);
      send("proxy-http", id, {{"method", "GET"}, {"url", "/read?path=" + testing::Escape(file)}});
      send("proxy-req-end", id, {{"err", ""}});
    }
    ASSERT_EQ(until("proxy-data").back()["type"], "proxy-data");
    StopClient();
  }
}

TEST_F(TunnelProxyTest, BodyFramesAndAbort) {
  send("proxy-open", "w1", {{"host", "local.fs"}, {"port", 0}});
  until("proxy-ack");
  send("proxy-http", "w1", {{"method", "POST"}, {"url", "/nope"}});
  send("proxy-body", "w1", {{"b64", base64::Encode("abc")}});
  send("proxy-req-end", "w1", {{"err", "stopped by user"}});
  auto frames = until("proxy-end");
  // Either the reply came before the abort, or the request failed with it.
  auto& end = frames.back();
  if (end.contains("error")) {
    EXPECT_NE(end["error"].get<std::string>().find("upstream_abort: stopped by user"), std::string::npos) << end.dump();
  } else {
    EXPECT_EQ(frames[0]["payload"]["status"], 404);
  }
}

// The ".zum-tmp-" files in dir.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (auto entries = sys::ReadDir(dir))
    for (auto& e : *entries)
      if (e.name.starts_with(".zum-tmp-")) out.push_back(e.name);
  return out;
}

// Waits at most 30 s for cond; false when the time passed.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Bytes of the ".zum-tmp-" files in dir, one entry per file.
std::vector<int64_t> tempSizes(const std::string& dir) {
  std::vector<int64_t> out;
  for (auto& name : tempFiles(dir)) {
    auto info = sys::Stat(sys::path::Join(dir, name));
    out.push_back(info ? info->size : -1);
  }
  return out;
}

TEST_F(TunnelProxyTest, ADroppedConnectionEndsEveryWriteCutInItsBody) {
  // Pieces of 32 KiB of a 1 MiB body that each write gets before the drop; its end never comes.
  struct Case {
    const char* name;
    std::vector<int> pieces;
  };
  const Case cases[] = {
      {"half the body", {16}},
      {"all the body without its end", {32}},
      {"with a second request behind it", {32, 16}},
  };
  std::string piece = base64::Encode(std::string(32768, 'n'));
  for (size_t c = 0; c < std::size(cases); ++c) {
    const Case& tc = cases[c];
    SCOPED_TRACE(tc.name);
    if (c > 0) StartClient();
    {
      std::lock_guard lk(mu_);
      lines_.clear();
    }
    std::vector<std::string> dirs, targets;
    for (size_t i = 0; i < tc.pieces.size(); ++i) {
      dirs.push_back(sys::path::Join(share_.dir, fmt::format("cut{}-{}", c, i)));
      ASSERT_TRUE(sys::MakeDirs(dirs.back(), 0755));
      targets.push_back(sys::path::Join(dirs.back(), "kept.bin"));
      ASSERT_TRUE(sys::WriteFileAtomic(targets.back(), "old"));
      std::string id = fmt::format("cut{}-{}", c, i);
      send("proxy-open", id, {{"host", "local.fs"}, {"port", 0}});
      ASSERT_EQ(until("proxy-ack").back()["ok"], true);
      send("proxy-http", id, {{"method", "POST"}, {"url", "/write?path=" + testing::Escape(targets.back())}});
      for (int k = 0; k < tc.pieces[i]; k++) send("proxy-body", id, {{"b64", piece}});
      // The request has taken every byte sent.
      int64_t sent = int64_t{tc.pieces[i]} * 32768;
      ASSERT_TRUE(eventually([&] { return tempSizes(dirs.back()) == std::vector<int64_t>{sent}; }))
          << "the write's temporary file with its " << sent << " bytes";
    }
    peer_->Drop();
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(mu_);
      return std::count_if(lines_.begin(), lines_.end(), [](const std::string& l) {
               return l.find("   ✗ 转发请求本机失败: ") != std::string::npos && l.find("connection_closed") != std::string::npos;
             }) == static_cast<long>(tc.pieces.size());
    })) << "every forwarded request failing with its cut body";
    for (size_t i = 0; i < dirs.size(); ++i) {
      EXPECT_TRUE(eventually([&] { return tempFiles(dirs[i]).empty(); })) << "cut write " << i << " removing its temporary file";
      EXPECT_EQ(sys::ReadFile(targets[i]).value_or(""), "old");
    }
    StopClient();
  }
}

TEST_F(TunnelProxyTest, TcpTargetsAreChecked) {
  send("proxy-open", "t1", {{"host", "localhost"}, {"port", 80}});
  EXPECT_EQ(until("proxy-ack").back()["error"], "目标不在允许网段（当前仅本机回环 127.0.0.1/::1）");
  send("proxy-open", "t2", {{"host", "127.0.0.1"}, {"port", 70000}});
  EXPECT_EQ(until("proxy-ack").back()["error"], "参数错误（host/port 1-65535）");
  // A loopback server that answers one request.
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread srv([&] {
    for (int i = 0; i < 2; i++) {  // the opened connection, then the request's own
      auto s = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acc.accept(*s, ec);
      if (ec) return;
      if (i == 0) continue;
      asio::streambuf buf;
      asio::read_until(*s, buf, "\r\n\r\n", ec);
      asio::write(*s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")), ec);
    }
  });
  send("proxy-open", "t3", {{"host", "127.0.0.1"}, {"port", acc.local_endpoint().port()}});
  EXPECT_EQ(until("proxy-ack").back(), nlohmann::json::parse(R"({"type":"proxy-ack","id":"t3","ok":true})"));
  send("proxy-http", "t3", {{"method", "GET"}, {"url", "/"}});
  send("proxy-req-end", "t3", {{"err", ""}});
  auto frames = until("proxy-end");
  srv.join();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["payload"]["host"], "127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
  EXPECT_EQ(*base64::Decode(frames[1]["payload"]["b64"].get<std::string>()), "hi");
}

}  // namespace
}  // namespace proxy

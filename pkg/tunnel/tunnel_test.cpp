#include "pkg/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/testkit/testkit.h"
#include "pkg/ui/ui.h"
#include "pkg/version/version.h"

namespace {

using namespace std::chrono_literals;
using testkit::WsPeer;
using testkit::WsServer;

const std::string kVersion(version::Version());
#ifdef _WIN32
const std::string kPlatformLine = "本机平台: windows/amd64 · 版本 " + kVersion + "（平台信息云端可见，命令按系统适配）";
#else
const std::string kPlatformLine = "本机平台: linux/amd64 · 版本 " + kVersion + "（平台信息云端可见，命令按系统适配）";
#endif

constexpr std::chrono::milliseconds kAmple = 60s;

// Polls until pred holds or the time is up.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A tunnel client against the in-process server: console lines and requested delays are
// recorded, nothing waits for real retry delays.
class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    prev_sink_ = ui::SetOutputSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      EXPECT_TRUE(line.starts_with("[local] ") && line.ends_with("\n")) << line;
      line.remove_prefix(8);
      line.remove_suffix(1);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
    deps_.base_url = server_.HTTPBase() + "/";
    deps_.capabilities = [] { return std::vector<std::string>{"exec", "port", "fs", "screenshot"}; };
    deps_.sleep = [this](const zum::Context& ctx, std::chrono::milliseconds d) {
      {
        std::lock_guard lk(mu_);
        delays_.push_back(d);
      }
      return !ctx.Cancelled();
    };
    deps_.read_line = [] { return std::optional<std::string>(); };  // no console
    // Waits that the in-process server always beats, however loaded the machine.
    deps_.timings.handshake = kAmple;
    deps_.timings.welcome_wait = kAmple;
    deps_.timings.heartbeat = 1h;
    deps_.timings.prompt = kAmple;
  }

  void TearDown() override {
    Stop();
    server_.Stop();
    ui::SetOutputSink(prev_sink_);
  }

  void Start(tunnel::KickHook kick = {}) {
    client_ = tunnel::New("tok-1", std::move(kick), deps_);
    client_->SetConnStateHook([this](bool up) {
      std::lock_guard lk(mu_);
      conn_states_.push_back(up);
    });
    runner_ = std::thread([this] {
      auto err = client_->Run(ctx_);
      std::lock_guard lk(mu_);
      result_ = err;
      cv_.notify_all();
    });
  }

  // Waits for Run to return on its own.
  std::optional<zum::Error> WaitResult(std::chrono::milliseconds limit = 60s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return result_.has_value(); });
    return result_;
  }

  // Cancels Run and waits for it; a dial in progress is not tied to the context, so
  // connections still waiting at the server are refused.
  void Stop() {
    ctx_.Cancel();
    if (!runner_.joinable()) return;
    while (!WaitResult(5ms)) {
      if (auto p = server_.NextPeer(0ms)) p->Refuse(503);
    }
    runner_.join();
  }

  // A fresh context and result for another Run in the same test.
  void Reset() {
    ctx_ = zum::Context();
    std::lock_guard lk(mu_);
    result_.reset();
  }

  int Ups() {
    auto s = ConnStates();
    return static_cast<int>(std::count(s.begin(), s.end(), true));
  }

  // Accepts the next connection, takes its "hello" and answers with the welcome frame;
  // returns once "conn-auto" arrived.
  std::shared_ptr<WsPeer> Connect(const std::string& welcome = R"({"type":"welcome"})") {
    const int ups = Ups();
    auto p = server_.NextPeer();
    if (!p || !p->Accept()) return nullptr;
    auto hello = p->Next();
    if (!hello) return nullptr;
    p->SendText(welcome);
    auto autoconn = p->Next();
    if (!autoconn) return nullptr;
    EXPECT_EQ(autoconn->data, "{\"type\":\"conn-auto\"}\n");
    // Run has printed its lines once it reports the connection up.
    if (!eventually([&] { return Ups() > ups; })) return nullptr;
    return p;
  }

  bool WaitLine(const std::string& line, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::chrono::milliseconds> Delays() {
    std::lock_guard lk(mu_);
    return delays_;
  }
  std::vector<bool> ConnStates() {
    std::lock_guard lk(mu_);
    return conn_states_;
  }

  WsServer server_;
  tunnel::Deps deps_;
  std::shared_ptr<tunnel::Client> client_;
  zum::Context ctx_;
  std::thread runner_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<bool> conn_states_;
  std::optional<zum::Error> result_;
  ui::OutputSink prev_sink_;
};

TEST_F(Tunnel, FirstFrameAndHandshake) {
  Start();
  auto p = server_.NextPeer();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Target(), "/local/ws");
  ASSERT_TRUE(p->Accept());
  auto hello = p->Next();
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->binary);
  EXPECT_EQ(hello->data, "{\"type\":\"hello\",\"token\":\"tok-1\",\"capabilities\":[\"exec\",\"port\",\"fs\",\"screenshot\"],"
                         "\"version\":\"" + kVersion + "\"}\n");
  ASSERT_TRUE(p->SendText(R"({"type":"welcome"})"));
  auto autoconn = p->Next();
  ASSERT_TRUE(autoconn);
  EXPECT_EQ(autoconn->data, "{\"type\":\"conn-auto\"}\n");
  ASSERT_TRUE(WaitLine(kPlatformLine));
  auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "隧道已连接");
  EXPECT_EQ(ui::TunnelState(), "已连接");
  ASSERT_TRUE(eventually([&] { return ConnStates() == std::vector<bool>{true}; }));

  Stop();
  ASSERT_TRUE(result_);
  EXPECT_TRUE(zum::Is(*result_, tunnel::kErrCanceled));
  EXPECT_EQ(result_->message, "context canceled");
  EXPECT_EQ(ConnStates(), std::vector<bool>{true});  // no "down" for a cancellation
  EXPECT_TRUE(p->WaitEnded());
}

TEST_F(Tunnel, MinimumVersion) {
  struct Case {
    std::string min;
    bool passes;
  };
  for (const Case& c : {Case{"v2.6.0", false}, Case{"2.5", true}, Case{"", true}, Case{kVersion, true}, Case{"v99", false}}) {
    SCOPED_TRACE(c.min);
    Start();
    std::string welcome = c.min.empty() ? R"({"type":"welcome"})" : R"({"type":"welcome","min":")" + c.min + "\"}";
    auto p = server_.NextPeer();
    ASSERT_TRUE(p && p->Accept());
    ASSERT_TRUE(p->Next());
    p->SendText(welcome);
    if (c.passes) {
      auto m = p->Next();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->data, "{\"type\":\"conn-auto\"}\n");
    } else {
      std::string line = "隧道连接失败: 版本过低（当前 " + kVersion + " < 最低 " + c.min + "），请执行 zum upgrade（1s 后重试）";
      EXPECT_TRUE(WaitLine(line));
      EXPECT_TRUE(p->WaitEnded());
      // ...and it tries again.
      auto again = server_.NextPeer();
      ASSERT_TRUE(again);
      again->Refuse(503);
    }
    Stop();
    Reset();
  }
}

TEST_F(Tunnel, CredentialRejectedBeforeWelcome) {
  for (int code : {4001, 4002}) {
    SCOPED_TRACE(code);
    WsServer server;
    deps_.base_url = server.HTTPBase();
    Reset();
    Start();
    auto p = server.NextPeer();
    ASSERT_TRUE(p && p->Accept());
    ASSERT_TRUE(p->Next());
    p->Close(code, "token revoked");
    auto err = WaitResult();
    ASSERT_TRUE(err);
    EXPECT_TRUE(zum::Is(*err, tunnel::kErrCredentialRejected));
    std::string text = "设备凭证被平台拒绝（" + std::to_string(code) + " token revoked）";
    EXPECT_EQ(err->message, text);
    EXPECT_TRUE(WaitLine("✗ " + text + "——需要重新登录（不再自动重试）"));
    EXPECT_EQ(ui::TunnelState(), "未登录");
    runner_.join();
    EXPECT_EQ(server.Connections(), 1);  // no second dial
    EXPECT_TRUE(Delays().empty());
  }
}

TEST_F(Tunnel, OtherCloseBeforeWelcomeIsRetried) {
  Start();
  auto p = server_.NextPeer();
  ASSERT_TRUE(p && p->Accept());
  ASSERT_TRUE(p->Next());
  p->Close(4003, "nope");
  EXPECT_TRUE(WaitLine("隧道连接失败: 等待 welcome: websocket: close 4003: nope（1s 后重试）"));
  auto again = server_.NextPeer();
  ASSERT_TRUE(again);
  again->Refuse(503);
}

TEST_F(Tunnel, CloseAfterWelcomeIsAnOrdinaryDrop) {
  auto reconnects = ui::Reconnects();
  Start();
  auto p = Connect();
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return ConnStates().size() == 1; }));
  p->Close(4001, "late");
  EXPECT_TRUE(WaitLine("隧道断开，静默重连中……"));
  auto p2 = Connect();  // at once: no delay requested
  ASSERT_TRUE(p2);
  EXPECT_TRUE(Delays().empty());
  EXPECT_TRUE(eventually([&] { return ConnStates() == std::vector<bool>{true, false, true}; }));
  EXPECT_EQ(ui::Reconnects() - reconnects, 1);
  EXPECT_FALSE(WaitResult(0ms));
}

TEST_F(Tunnel, RetryScheduleAndItsReset) {
  Start();
  for (int i = 0; i < 7; ++i) {
    auto p = server_.NextPeer();
    ASSERT_TRUE(p);
    p->Refuse(503);
  }
  auto p = Connect();
  ASSERT_TRUE(p);
  EXPECT_EQ(ui::TunnelState(), "已连接");
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(Delays(), (std::vector<ms>{1s, 2s, 4s, 8s, 16s, 32s, 32s}));
  auto lines = Lines();
  std::vector<std::string> retries;
  for (const auto& l : lines)
    if (l.starts_with("隧道连接失败: ")) retries.push_back(l.substr(l.rfind("（")));
  EXPECT_EQ(retries, (std::vector<std::string>{"（1s 后重试）", "（2s 后重试）", "（4s 后重试）", "（8s 后重试）",
                                                "（16s 后重试）", "（32s 后重试）", "（32s 后重试）"}));
  EXPECT_NE(lines.front().find("bad handshake (HTTP 503)"), std::string::npos) << lines.front();

  // After a connection that was up, the schedule starts again at 1 s.
  p->Drop();
  auto next = server_.NextPeer();
  ASSERT_TRUE(next);
  next->Refuse(503);
  ASSERT_TRUE(eventually([&] { return Delays().size() == 8; }));
  EXPECT_EQ(Delays().back(), 1s);
  EXPECT_TRUE(Connect());
}

TEST_F(Tunnel, WelcomeTimeoutAndWrongFirstFrame) {
  deps_.timings.welcome_wait = 100ms;
  Start();
  auto p = server_.NextPeer();
  ASSERT_TRUE(p && p->Accept());
  ASSERT_TRUE(p->Next());
  EXPECT_TRUE(WaitLine("隧道连接失败: 等待 welcome: websocket: read deadline exceeded（1s 后重试）"));
  Stop();
  // Wrong first frames, each sent well within the wait for the welcome.
  Reset();
  deps_.timings.welcome_wait = kAmple;
  Start();
  auto p2 = server_.NextPeer();
  ASSERT_TRUE(p2 && p2->Accept());
  ASSERT_TRUE(p2->Next());
  p2->SendText(R"({"type":"ping"})");
  EXPECT_TRUE(WaitLine("隧道连接失败: 握手响应异常（1s 后重试）"));
  auto p3 = server_.NextPeer();
  ASSERT_TRUE(p3 && p3->Accept());
  ASSERT_TRUE(p3->Next());
  p3->SendText("not json");
  EXPECT_TRUE(WaitLine("隧道连接失败: 握手响应异常（2s 后重试）"));
}

TEST_F(Tunnel, PingPongAndJunk) {
  Start();
  auto p = Connect();
  ASSERT_TRUE(p);
  ui::SetRTT(-1);
  // Junk and a pong before any own ping change nothing; the connection stays up.
  for (const char* junk : {"not json", "[1,2]", "{\"type\":5}", "{\"type\":\"pong\"}", "{\"type\":\"welcome\"}",
                           "{\"type\":\"cap-resp\",\"id\":\"x\"}", "{\"type\":\"proxy-open\",\"id\":\"p\"}"}) {
    ASSERT_TRUE(p->SendText(junk));
  }
  ASSERT_TRUE(p->SendBinary(R"({"type":"ping"})"));
  auto m = p->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "{\"type\":\"pong\"}\n");
  EXPECT_EQ(ui::LastRTT(), -1);
  EXPECT_EQ(server_.Connections(), 1);
}

// A text message that is not UTF-8 does not decode: it is skipped like any other, and the
// connection (with every transfer on it) stays up.
TEST_F(Tunnel, TextThatIsNotUTF8IsSkipped) {
  Start();
  auto p = Connect();
  ASSERT_TRUE(p);
  for (std::string bad : {std::string("{\"type\":\"ping\",\"id\":\"\xff\"}"), std::string("\xe4\xb8"), std::string("\xed\xa0\x80")}) {
    ASSERT_TRUE(p->SendText(R"({"type":"ping"})"));
    ASSERT_TRUE(p->SendText(bad));
    ASSERT_TRUE(p->SendText(R"({"type":"ping"})"));
    for (int i = 0; i < 2; i++) {
      auto m = p->Next();
      ASSERT_TRUE(m) << "no pong: the connection ended";
      EXPECT_EQ(m->data, "{\"type\":\"pong\"}\n");
    }
  }
  EXPECT_EQ(server_.Connections(), 1);
  EXPECT_EQ(ConnStates(), std::vector<bool>{true});
}

// Nothing a frame's handler throws ends the reader: the frame is skipped.
TEST_F(Tunnel, AFrameWhoseHandlerThrowsIsSkipped) {
  struct Thrower : tunnel::ProxyHandler {
    void HandleFrame(tunnel::Client&, const tunnel::Frame&) override { throw std::runtime_error("boom"); }
    void ConnectionClosed() override {}
    void Stop() override {}
  };
  deps_.proxy = std::make_shared<Thrower>();
  Start();
  auto p = Connect();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SendText(R"({"type":"proxy-open","id":"x1","payload":{"host":"local.fs","port":0}})"));
  ASSERT_TRUE(p->SendText(R"({"type":"ping"})"));
  auto m = p->Next();
  ASSERT_TRUE(m) << "no pong: the connection ended";
  EXPECT_EQ(m->data, "{\"type\":\"pong\"}\n");
  EXPECT_EQ(server_.Connections(), 1);
}

// The client owns its tasks: once Run has returned and the last reference is gone, no request
// it started is still running, however often it is started and stopped.
TEST_F(Tunnel, StartAndStopWithRequestsInFlight) {
  auto running = std::make_shared<std::atomic<int>>(0);
  // Counted apart from running: on a loaded machine a request may start and end between polls.
  auto started = std::make_shared<std::atomic<int>>(0);
  deps_.handle = [running, started](const std::string&, const std::string&) -> zum::Result<std::string> {
    ++*running;
    ++*started;
    std::this_thread::sleep_for(100ms);
    --*running;
    return std::string("true");
  };
  deps_.timings.heartbeat = 1ms;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    *started = 0;  // the last round's requests have all ended (checked below)
    Reset();
    Start();
    auto p = Connect();
    ASSERT_TRUE(p);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(p->SendText(fmt::format(R"({{"type":"cap-req","id":"r{}","op":"x"}})", i)));
    ASSERT_TRUE(p->SendText(R"({"type":"conn-req","id":"c1"})"));
    ASSERT_TRUE(eventually([&] { return *started > 0; })) << "no request of this round started";
    if (round % 2) p->Drop();  // a connection lost while requests run, or a plain stop
    Stop();
    client_.reset();
    EXPECT_EQ(*running, 0) << "a request outlived its client";
  }
}

TEST_F(Tunnel, HeartbeatMeasuresTheRoundTrip) {
  deps_.timings.heartbeat = 30ms;
  Start();
  auto p = Connect();
  ASSERT_TRUE(p);
  ui::SetRTT(-1);
  auto waiting = std::chrono::steady_clock::now();
  auto m = p->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "{\"type\":\"ping\"}\n");
  p->SendText(R"({"type":"pong"})");
  EXPECT_TRUE(eventually([&] { return ui::LastRTT() >= 0; }));
  // The ping went out after we began to wait for it, and its pong came back before now.
  auto window = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - waiting);
  EXPECT_LE(ui::LastRTT(), window.count() + 1);
  EXPECT_EQ(ui::RTTSamples().back(), ui::LastRTT());
}

TEST_F(Tunnel, Kick) {
  for (bool with_hook : {true, false}) {
    SCOPED_TRACE(with_hook);
    Reset();
    std::string kicked;
    std::mutex kmu;
    tunnel::KickHook hook;
    if (with_hook) {
      hook = [&](const std::string& m) {
        std::lock_guard lk(kmu);
        kicked = m;
      };
    }
    Start(hook);
    auto p = Connect();
    ASSERT_TRUE(p);
    ui::SetSessionState(ui::Session::kConnected);
    p->SendText(R"({"type":"kick","error":"账号在另一台设备登录"})");
    EXPECT_TRUE(p->WaitEnded());
    auto p2 = Connect();  // reconnects at once
    ASSERT_TRUE(p2);
    EXPECT_EQ(ui::SessionState(), "未确认");
    {
      std::lock_guard lk(kmu);
      EXPECT_EQ(kicked, with_hook ? "账号在另一台设备登录" : "");
    }
    EXPECT_TRUE(Delays().empty());
    Stop();
  }
}

TEST_F(Tunnel, KickHookThatCancelsEndsRun) {
  Start([this](const std::string&) { ctx_.Cancel(); });
  auto p = Connect();
  ASSERT_TRUE(p);
  p->SendText(R"({"type":"kick","error":"bye"})");
  auto err = WaitResult();
  ASSERT_TRUE(err);
  EXPECT_TRUE(zum::Is(*err, tunnel::kErrCanceled));
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(Tunnel, NotifyConnected) {
  Start();
  auto p = Connect();
  ASSERT_TRUE(p);
  ui::SetSessionState(ui::Session::kUnconfirmed);
  p->SendText(R"({"type":"notify","op":"other"})");
  p->SendText(R"({"type":"notify","op":"connected"})");
  EXPECT_TRUE(WaitLine("已连接（登录即连接，网页无需再点连接）"));
  EXPECT_EQ(ui::SessionState(), "已连接");
  auto lines = Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("已连接（"); }), 1);
}

TEST_F(Tunnel, ConnectionRequestAnswers) {
  const std::string question = "云端请求连接你的本机（授权范围：本机 + 允许网段）";
  const std::string prompt = "⚠️ " + question + " 允许请输入 y（30 秒内），其它/超时=拒绝：";
  struct Case {
    const char* name;
    std::optional<bool> hook;        // confirmation hook answer, none: no hook
    std::optional<std::string> line;  // console line, none: reading fails
    bool line_blocks;                 // the console never answers
    std::string ack;
    std::vector<std::string> lines;
    const char* session;
  };
  const Case cases[] = {
      {"no hook, no console", {}, {}, false, R"({"type":"conn-ack","id":"r1","error":"本机拒绝"})", {prompt, "已拒绝连接请求"}, "未确认"},
      {"console y", {}, "  Y\r\n", false, R"({"type":"conn-ack","id":"r1","ok":true})", {prompt}, "已连接"},
      {"console other", {}, "yes\n", false, R"({"type":"conn-ack","id":"r1","error":"本机拒绝"})", {prompt, "已拒绝连接请求"}, "未确认"},
      {"console silent", {}, {}, true, R"({"type":"conn-ack","id":"r1","error":"超时拒绝"})", {prompt, "连接请求超时，已拒绝"}, "未确认"},
      {"hook yes", true, {}, false, R"({"type":"conn-ack","id":"r1","ok":true})", {}, "已连接"},
      {"hook no", false, {}, false, R"({"type":"conn-ack","id":"r1","error":"本机拒绝"})", {"已拒绝连接请求"}, "未确认"},
  };
  auto release = std::make_shared<zum::Context>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    deps_.timings.prompt = c.line_blocks ? 100ms : kAmple;
    deps_.read_line = [c, release]() -> std::optional<std::string> {
      if (c.line_blocks) release->Wait();
      return c.line;
    };
    if (c.hook) {
      bool answer = *c.hook;
      ui::SetConfirmHook([answer, question](std::string_view q, std::chrono::milliseconds limit) {
        EXPECT_EQ(q, question);
        EXPECT_EQ(limit, kAmple);
        return answer;
      });
    }
    Start();
    auto p = Connect();
    ASSERT_TRUE(p);
    ui::SetSessionState(c.session == std::string("已连接") ? ui::Session::kUnconfirmed : ui::Session::kConnected);
    {
      std::lock_guard lk(mu_);
      lines_.clear();
    }
    p->SendText(R"({"type":"conn-req","id":"r1"})");
    auto ack = p->Next();
    ui::SetConfirmHook({});
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->data, c.ack + "\n");
    EXPECT_TRUE(eventually([&] { return ui::SessionState() == c.session; }));
    EXPECT_EQ(Lines(), c.lines);
    Stop();
  }
  release->Cancel();
}

TEST_F(Tunnel, AccountBindingAndIdentity) {
  std::vector<std::string> calls;
  std::mutex cmu;
  deps_.bind_account = [&](const std::string& u) {
    std::lock_guard lk(cmu);
    calls.push_back("bind " + u);
  };
  deps_.bind_account_name = [&](const std::string& n) {
    std::lock_guard lk(cmu);
    calls.push_back("name " + n);
  };
  auto record = [&](const std::string& u, const std::string& n) {
    std::lock_guard lk(cmu);
    calls.push_back("identity " + u + "/" + n);
  };
  struct Case {
    const char* welcome;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"type":"welcome","username":"alice","name":"爱丽丝"})", {"bind alice", "name 爱丽丝", "identity alice/爱丽丝"}},
      {R"({"type":"welcome","username":"bob"})", {"bind bob", "identity bob/"}},
      {R"({"type":"welcome","name":"nobody"})", {}},
      {R"({"type":"welcome"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.welcome);
    Reset();
    {
      std::lock_guard lk(cmu);
      calls.clear();
    }
    Start();
    client_->SetIdentityHook(record);
    ASSERT_TRUE(Connect(c.welcome));
    Stop();
    std::lock_guard lk(cmu);
    EXPECT_EQ(calls, c.want);
  }
}

TEST_F(Tunnel, CapabilityRequests) {
  deps_.handle = [](const std::string& op, const std::string& payload) -> zum::Result<std::string> {
    if (op == "echo") return R"({"got": )" + payload + "}";
    return zum::Fail("未知能力 " + text::Quote(op));
  };
  deps_.op_summary = [](const std::string& op, const std::string&) { return op == "echo" ? "回声" : ""; };
  deps_.result_summary = [](const std::string&, const std::string&) { return std::string("完成"); };
  Start();
  auto p = Connect();
  ASSERT_TRUE(p);
  p->SendText(R"({"type":"cap-req","id":"c1","op":"echo","payload":{"a": [1, 2.50]}})");
  auto m = p->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"cap-resp","id":"c1","resp":{"got":{"a":[1,2.50]}}})"
                     "\n");
  EXPECT_TRUE(WaitLine("▶ 云端指令: 回声"));
  EXPECT_TRUE(WaitLine("   ✓ 完成"));

  p->SendText(R"({"type":"cap-req","id":"c2","op":"EXEC"})");
  m = p->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"cap-resp","id":"c2","error":"未知能力 \"EXEC\""})"
                     "\n");
  EXPECT_TRUE(WaitLine("   ✗ 失败: 未知能力 \"EXEC\""));
}

TEST_F(Tunnel, DefaultDispatchKnowsNoOp) {
  Start();
  auto p = Connect();
  ASSERT_TRUE(p);
  p->SendText(R"({"type":"cap-req","id":"c3","op":"exec","payload":{"command":"dir"}})");
  auto m = p->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"cap-resp","id":"c3","error":"未知能力 \"exec\""})"
                     "\n");
  EXPECT_TRUE(WaitLine("   ✗ 失败: 未知能力 \"exec\""));
  for (const auto& l : Lines()) EXPECT_FALSE(l.starts_with("▶")) << l;  // an empty summary prints nothing
}

TEST_F(Tunnel, ReplyGoesOnTheConnectionCurrentWhenReady) {
  auto release = std::make_shared<zum::Context>();
  deps_.handle = [release](const std::string&, const std::string&) -> zum::Result<std::string> {
    release->Wait();
    return std::string("true");
  };
  Start();
  auto p = Connect();
  ASSERT_TRUE(p);
  p->SendText(R"({"type":"cap-req","id":"slow","op":"x"})");
  // The reader keeps going while the request runs.
  p->SendText(R"({"type":"ping"})");
  auto pong = p->Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, "{\"type\":\"pong\"}\n");
  p->Drop();
  auto p2 = Connect();
  ASSERT_TRUE(p2);
  release->Cancel();
  auto m = p2->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"cap-resp","id":"slow","resp":true})"
                     "\n");
  EXPECT_TRUE(WaitLine("   ✓ "));
}

TEST_F(Tunnel, ProxyFramesGoToTheSeam) {
  struct Recorder : tunnel::ProxyHandler {
    std::mutex mu;
    std::vector<std::string> seen;
    int closed = 0, stopped = 0;
    void HandleFrame(tunnel::Client& c, const tunnel::Frame& f) override {
      {
        std::lock_guard lk(mu);
        seen.push_back(f.type + ":" + f.id + ":" + f.payload);
      }
      if (f.type == "proxy-open") {
        tunnel::Frame ack;
        ack.type = "proxy-ack";
        ack.id = f.id;
        ack.ok = true;
        EXPECT_TRUE(c.Write(ack));
      }
    }
    void ConnectionClosed() override {
      std::lock_guard lk(mu);
      ++closed;
    }
    void Stop() override {
      std::lock_guard lk(mu);
      ++stopped;
    }
  };
  auto rec = std::make_shared<Recorder>();
  deps_.proxy = rec;
  Start();
  auto p = Connect();
  ASSERT_TRUE(p);
  p->SendText(R"({"type":"proxy-open","id":"p1","payload":{"host":"local.fs","port":0}})");
  auto ack = p->Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data, R"({"type":"proxy-ack","id":"p1","ok":true})"
                       "\n");
  for (const char* t : {"proxy-http", "proxy-body", "proxy-req-end", "proxy-data", "proxy-end", "proxy-unknown"})
    p->SendText(std::string(R"({"type":")") + t + R"(","id":"p1"})");
  p->SendText(R"({"type":"ping"})");
  ASSERT_TRUE(p->Next());
  {
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->seen, (std::vector<std::string>{R"(proxy-open:p1:{"host":"local.fs","port":0})", "proxy-http:p1:",
                                                   "proxy-body:p1:", "proxy-req-end:p1:", "proxy-data:p1:",
                                                   "proxy-end:p1:"}));
    EXPECT_EQ(rec->closed, 0);
  }
  p->Drop();
  ASSERT_TRUE(Connect());
  {
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->closed, 1);
    EXPECT_EQ(rec->stopped, 0);
  }
  // The client stops its handler on its way out, not before.
  Stop();
  client_.reset();
  std::lock_guard lk(rec->mu);
  EXPECT_EQ(rec->stopped, 1);
}

TEST_F(Tunnel, WriteWithoutConnection) {
  auto c = tunnel::New("t", {}, deps_);
  tunnel::Frame f;
  f.type = "ping";
  auto st = c->Write(f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "未连接");
  EXPECT_EQ(c->URL(), "ws://127.0.0.1:" + std::to_string(server_.Port()) + "/local/ws");
}

TEST_F(Tunnel, CancelWhileWaitingToRetry) {
  deps_.sleep = {};  // the real wait
  deps_.timings.retry_start = 1h;
  Start();
  auto p = server_.NextPeer();
  ASSERT_TRUE(p);
  p->Refuse(503);
  ASSERT_TRUE(WaitLine("隧道连接失败: websocket: dial " + server_.URL("/local/ws") + ": bad handshake (HTTP 503)（1h0m0s 后重试）"));
  EXPECT_TRUE(eventually([] { return ui::TunnelState() == "重连中"; }));
  auto start = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10min) << "Stop waited for the retry delay";
  ASSERT_TRUE(result_);
  EXPECT_TRUE(zum::Is(*result_, tunnel::kErrCanceled));
}

}  // namespace

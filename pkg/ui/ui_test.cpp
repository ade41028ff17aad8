/*
 * Tests the facade through its public functions, with a fixture that redirects console lines into
 * a string and subscribes to events. Since the facade's state is process-wide and outlives each
 * test, the fixture restores the sink and the muting, and the tests compare counter differences or
 * look records up by id. Reading with a zero timeout works because events are queued before the
 * emitting call returns.
 */
#include "pkg/ui/ui.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace std::chrono_literals;

// Takes the console lines and the events of one test.
class UI : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to replace it before the fixture is
    // destroyed.
    prev_ = ui::SetOutputSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      out_ += line;
    });
    sub_ = ui::Subscribe(16);
  }
  void TearDown() override {
    ui::Unsubscribe(sub_);
    ui::SetOutputSink(prev_);
    // Undoes the muting that a test leaves on, which would otherwise silence the lines of later
    // tests.
    ui::SetMuted(false);
  }
  std::string out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    // Drains the queue until it is empty, so the next call reports only events emitted after this
    // one.
    std::vector<std::pair<std::string, std::string>> got;
    while (auto e = sub_->Next(0ms)) got.emplace_back(e->level, e->msg);
    return got;
  }
  using Events = std::vector<std::pair<std::string, std::string>>;

  std::mutex mu_;
  std::string out_;
  ui::OutputSink prev_;
  std::shared_ptr<ui::Subscription> sub_;
};

// Covers one text taking both routes, then the event route alone, once while muted and once
// through Emit and Logf, which bypass the console.
TEST_F(UI, PlainLinesAndTheirEvents) {
  auto before = std::chrono::system_clock::now();
  ui::Plainf("隧道连接失败: {}（{} 后重试）", "refused", "1s");
  EXPECT_EQ(out(), "[local] 隧道连接失败: refused（1s 后重试）\n");
  auto e = sub_->Next(0ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, "info");
  EXPECT_EQ(e->msg, "隧道连接失败: refused（1s 后重试）");
  EXPECT_GE(e->time, before);

  ui::SetMuted(true);
  ui::Plainf("hidden {}", 1);
  EXPECT_EQ(out(), "[local] 隧道连接失败: refused（1s 后重试）\n");
  EXPECT_EQ(events(), (Events{{"info", "hidden 1"}}));

  ui::Emit(ui::kError, "x={}", 2);
  ui::Logf(ui::kOk, "y");
  EXPECT_EQ(events(), (Events{{"error", "x=2"}, {"ok", "y"}}));
  EXPECT_EQ(out(), "[local] 隧道连接失败: refused（1s 后重试）\n");
}

// With room for two, offering "3" drops "1", which leaves "2" and "3".
TEST_F(UI, FullSubscriberLosesItsOldestEvent) {
  auto small = ui::Subscribe(2);
  ui::Emit(ui::kInfo, "1");
  ui::Emit(ui::kInfo, "2");
  ui::Emit(ui::kInfo, "3");
  // The declarators are evaluated from left to right, so a receives the oldest event.
  auto a = small->Next(0ms), b = small->Next(0ms), c = small->Next(0ms);
  ui::Unsubscribe(small);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->msg, "2");
  EXPECT_EQ(b->msg, "3");
  EXPECT_FALSE(c);
  // The pointer keeps the queue readable after Unsubscribe, but new events no longer reach it.
  ui::Emit(ui::kInfo, "4");
  EXPECT_FALSE(small->Next(0ms));
}

TEST_F(UI, StatesAndTheirTexts) {
  struct TunnelCase {
    ui::Tunnel state;
    const char* text;
    Events events;
  } tunnel[] = {
      {ui::Tunnel::kConnecting, "连接中", {}},
      {ui::Tunnel::kReconnecting, "重连中", {}},
      {ui::Tunnel::kConnected, "已连接", {{"ok", "隧道已连接"}}},
      {ui::Tunnel::kLoggedOut, "未登录", {}},
  };
  // The events are drained in each round, so an event can only belong to the state just set.
  for (const auto& c : tunnel) {
    ui::SetTunnelState(c.state);
    EXPECT_EQ(ui::TunnelState(), c.text);
    EXPECT_EQ(events(), c.events) << c.text;
  }
  struct SessionCase {
    ui::Session state;
    const char* text;
  } session[] = {{ui::Session::kUnconfirmed, "未确认"}, {ui::Session::kConnected, "已连接"}};
  for (const auto& c : session) {
    ui::SetSessionState(c.state);
    EXPECT_EQ(ui::SessionState(), c.text);
  }
  // Session changes emit nothing, not even kConnected, and neither kind of state prints a line.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(out(), "");
}

// Of the samples 1 to 35 the first five are dropped, which leaves 6 to 35.
TEST_F(UI, RTTKeepsTheLastThirtySamples) {
  auto before = std::chrono::system_clock::now();
  for (int i = 1; i <= 35; ++i) ui::SetRTT(i);
  EXPECT_EQ(ui::LastRTT(), 35);
  EXPECT_GE(ui::LastRTTTime(), before);
  auto s = ui::RTTSamples();
  ASSERT_EQ(s.size(), 30u);
  EXPECT_EQ(s.front(), 6);
  EXPECT_EQ(s.back(), 35);
}

TEST_F(UI, TransferTable) {
  ui::ProgressUpdate("t1", "a.txt", "down", 0, 100, false, false);
  EXPECT_TRUE(events().empty());
  ui::ProgressUpdate("t1", "ignored", "down", 40, 0, false, false);
  auto t = ui::Transfers();
  // Searches by id because the table may already hold records from elsewhere in the process.
  auto it = std::find_if(t.begin(), t.end(), [](const ui::Progress& p) { return p.id == "t1"; });
  ASSERT_NE(it, t.end());
  EXPECT_EQ(it->label, "a.txt");  // the label is the first one
  EXPECT_EQ(it->cur, 40);
  EXPECT_EQ(it->total, 100);  // a total of 0 keeps the known one
  ui::ProgressUpdate("t1", "a.txt", "down", 100, 100, true, false);
  EXPECT_EQ(events(), (Events{{"ok", "传输完成: a.txt"}}));
  // Both flags are set here, and only the failure is reported.
  ui::ProgressUpdate("t1", "a.txt", "down", 50, 100, true, true);
  EXPECT_EQ(events(), (Events{{"error", "传输失败: a.txt"}}));
  // A failure is reported even when done is false, and again on each such update.
  ui::ProgressUpdate("t1", "a.txt", "down", 50, 100, false, true);
  EXPECT_EQ(events(), (Events{{"error", "传输失败: a.txt"}}));

  // Nine more transfers: the table keeps the newest eight in creation order.
  for (int i = 2; i <= 10; ++i) ui::ProgressUpdate("t" + std::to_string(i), "f", "down", 0, 0, false, false);
  t = ui::Transfers();
  ASSERT_EQ(t.size(), 8u);
  // Ten ids were created for eight places, so t1 and t2 are gone.
  EXPECT_EQ(t.front().id, "t3");
  EXPECT_EQ(t.back().id, "t10");
  // With t3 in front, t5 sits at index 2, and updating it must not move it to the end.
  ui::ProgressUpdate("t5", "f", "down", 7, 0, false, false);
  t = ui::Transfers();
  EXPECT_EQ(t[2].id, "t5");  // an update keeps its place
  EXPECT_EQ(t[2].cur, 7);
}

TEST_F(UI, ConfirmHook) {
  // Expects that no hook is installed yet, so the default answer comes back with both flags false.
  auto a = ui::RequestConfirm("q?", 30s);
  EXPECT_FALSE(a.handled);
  EXPECT_FALSE(a.accepted);
  std::string asked;
  std::chrono::milliseconds limit{};
  ui::SetConfirmHook([&](std::string_view q, std::chrono::milliseconds l) {
    asked = std::string(q);
    limit = l;
    return true;
  });
  a = ui::RequestConfirm("allow?", 30s);
  // The hook refers to local variables, so it is removed before they go out of scope; an empty
  // function counts as no hook.
  ui::SetConfirmHook({});
  EXPECT_TRUE(a.handled);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(asked, "allow?");
  EXPECT_EQ(limit, 30s);
  EXPECT_FALSE(ui::RequestConfirm("again", 1s).handled);
}

TEST_F(UI, Counters) {
  // The counters only accumulate and cannot be reset, so the test compares growth: 64 + 10 gives
  // 74 bytes up.
  auto up = ui::BytesUp(), down = ui::BytesDown(), rc = ui::Reconnects();
  ui::AddBytesUp(64);
  ui::AddBytesUp(10);
  ui::AddBytesDown(5);
  ui::AddReconnect();
  EXPECT_EQ(ui::BytesUp() - up, 74);
  EXPECT_EQ(ui::BytesDown() - down, 5);
  EXPECT_EQ(ui::Reconnects() - rc, 1);
}

}  // namespace

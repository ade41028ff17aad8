/*
 * Plays whole sessions against a scripted room, a scripted capturer and a fake clock, and checks
 * exit codes, log lines, error text and the order of calls. A test fills in the script fields,
 * calls Play once and then reads what the rig collected. RunSession starts a real capture thread,
 * so log checks allow other lines in between, while the calls on the room are compared exactly
 * where order matters. The number of waits shows at which scripted step the session left.
 */
#include "glimcast/src/lib/session.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "glimcast/src/lib/fakes.h"

namespace glimcast {
namespace {

using namespace std::chrono_literals;
using fakes::Step;

const char* const kUrl = "wss://meet.example.test/rtc";

// One session against the fake room and capturer.
struct SessionRig {
  fakes::CallLog calls;
  fakes::Collector logs, err;
  fakes::FakeClock clock;
  fakes::RoomScript room;
  fakes::CapturerScript capture;
  // Shared with the fake factory, so what the capturers recorded can still be read after the
  // session has ended.
  std::shared_ptr<fakes::CapturerRecord> rec = std::make_shared<fakes::CapturerRecord>();
  std::map<std::string, std::string> env = {{"LIVEKIT_URL", kUrl}, {"LIVEKIT_TOKEN", "tok-123"}};
  // The exit function is handed to the capture thread as well as to the session, so exits can be
  // written from either.
  std::mutex exits_mu;
  std::vector<int> exits;
  Args args;
  std::chrono::milliseconds first_limit = 60000ms;  // never reached when a frame comes
  // Copied from the fake client after a run: how many scripted steps the session consumed, the
  // final one included.
  int waits = 0;
  // Kept here because the fake client is local to Play and gone when a test looks at the frames.
  std::shared_ptr<fakes::FakeVideoSource> source;

  SessionRig() {
    // The default is one screen and one 640x480 frame, enough for set-up to succeed unless a test
    // changes it.
    capture.sources = {{0, "\\\\.\\DISPLAY1", 0}};
    capture.frames = {{640, 480}};
  }

  // A null client selects the scripted one. With another client the script is not played, so waits
  // and source say nothing about the run.
  int Play(RoomClient* client = nullptr) {
    fakes::FakeClient fake(room, clock, calls);
    SessionEnv e;
    e.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    e.client = client ? client : &fake;
    e.capturers = fakes::FakeFactory(capture, rec, &calls);
    e.log = fakes::TestLogger(logs);
    e.err = err.Writer();
    // Records the code and returns, so the statements after env.exit in RunSession run too and the
    // tests can see the thread stopped and joined.
    e.exit = [this](int code) {
      std::lock_guard lk(exits_mu);
      exits.push_back(code);
    };
    e.now = [this] { return clock.Now(); };
    // The capture interval of 1ms keeps runs short. The idle tick is 5 s and time alone is
    // measured through e.now, so the limits below are reached on the fake clock.
    e.timing = SessionTiming{1ms, 5000ms, first_limit};
    const int code = RunSession(args, e);
    waits = fake.waits;
    source = fake.source;
    return code;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(logs.Text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool Logged(const std::string& line) const {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }
  // The lines appear in this order, others may come between them.
  ::testing::AssertionResult LoggedInOrder(const std::vector<std::string>& want) const {
    const auto lines = Lines();
    size_t at = 0;
    for (const auto& w : want) {
      while (at < lines.size() && lines[at] != w) ++at;
      if (at == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: " << w << "\n" << logs.Text();
      // Steps past the match, so a line wanted twice has to be logged twice.
      ++at;
    }
    return ::testing::AssertionSuccess();
  }
  static std::vector<Step> idle(int n) { return std::vector<Step>(static_cast<size_t>(n), Step::Idle()); }
};

// Inheriting the rig lets test bodies use its members directly; the table tests build a fresh
// SessionRig for each case instead, so nothing carries over.
struct SessionTest : ::testing::Test, SessionRig {};

// Joins single steps and runs of idle ticks into one script.
std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Zero seconds alone already meets a limit of 0, so the first tick ends the session and the other
// four scripted ones stay unused.
TEST_F(SessionTest, AloneWithZeroLeavesAtTheFirstIdleTickInOrder) {
  args.empty_exit_secs = 0;
  room.steps = idle(5);
  EXPECT_EQ(Play(), 0);
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(LoggedInOrder({"info 已连入房间 weekly-sync（glimcast）", "info 捕获分辨率: 640x480",
                             "info 屏幕已发布。停止方式：页面「停止共享」/ 会议收摊自动退出 / Ctrl+C",
                             "info 房间暂时只有自己，0s 内无人进来将自动退出", "info 房间 0s 没有其他参与者，自动退出",
                             "info Capture thread received terminate message", "info Capture loop exiting",
                             "info glimcast 已退出"}));
  EXPECT_EQ(Lines().back(), "info glimcast 已退出");
  // Subscribed before capture starts; the room closed only after the capture thread ended.
  const std::vector<std::string> want = {std::string("connect ") + kUrl + " tok-123",
                                         "subscribe",
                                         "capturer created",
                                         "video source 640x480 screencast",
                                         "publish screen_share VP9 screen-share on the source",
                                         "participants",
                                         "capturer destroyed",
                                         "close"};
  // Compared as a whole, so an extra call fails too. The participants are read after publishing
  // because the watch loop makes the first count.
  EXPECT_EQ(calls.Get(), want);
  EXPECT_EQ(err.Text(), "");
  EXPECT_TRUE(exits.empty());
}

// No limit is set here, so the default applies, 90 as the log lines show. Ticks of 5 s reach it at
// the 18th; the script has 30, so leaving late would show as a higher count.
TEST_F(SessionTest, AloneWithNinetyLeavesAtTheEighteenthIdleTick) {
  room.steps = idle(30);
  EXPECT_EQ(Play(), 0);
  EXPECT_EQ(waits, 18);
  EXPECT_TRUE(LoggedInOrder({"info 房间暂时只有自己，90s 内无人进来将自动退出", "info 房间 90s 没有其他参与者，自动退出",
                             "info glimcast 已退出"}));
}

TEST_F(SessionTest, AParticipantWhoStaysKeepsTheShareAndTheirLeaveRestartsTheCount) {
  room.steps = concat({{Step::Joined("bob")}, idle(40), {Step::Left("bob")}, idle(30)});
  EXPECT_EQ(Play(), 0);
  // One join, 40 ticks (200 s) that do not count because bob is present, one leave, and 18 ticks
  // to reach 90 s measured from that leave.
  EXPECT_EQ(waits, 1 + 40 + 1 + 18);
  EXPECT_TRUE(LoggedInOrder({"info 有参与者进来，共享保持", "info 有参与者离开（房内其他 0 人）",
                             "info 房间 90s 没有其他参与者，自动退出"}));
}

TEST_F(SessionTest, TwoPresentOneLeaves) {
  room.present = {"alice", "bob"};
  room.steps = concat({{Step::Left("alice")}, idle(30), {Step::Close()}});
  EXPECT_EQ(Play(), 0);
  // One leave, 30 ticks and the close. The leave sets the start of the empty time, but with bob
  // still present the first tick clears it, so 150 s pass without an exit.
  EXPECT_EQ(waits, 32);
  // The notice about being alone belongs to a room that is empty when the watch begins.
  EXPECT_FALSE(Logged("info 房间暂时只有自己，90s 内无人进来将自动退出"));
  EXPECT_TRUE(LoggedInOrder({"info 有参与者离开（房内其他 1 人）", "error 事件通道已关闭", "info glimcast 已退出"}));
  EXPECT_EQ(calls.Get().back(), "close");
}

// Erasing an identity that was not in the set changes nothing, so the count cannot drop below
// zero.
TEST_F(SessionTest, ALeaveWithNobodyCountedStaysAtZero) {
  room.steps = {Step::Left("ghost"), Step::Close()};
  EXPECT_EQ(Play(), 0);
  EXPECT_TRUE(Logged("info 有参与者离开（房内其他 0 人）"));
}

TEST_F(SessionTest, SomeoneAlreadyCountedIsNotCountedTwice) {
  // A join event queued before the count of those present names someone already counted.
  room.present = {"alice"};
  room.steps = concat({{Step::Joined("alice"), Step::Left("alice")}, idle(30)});
  EXPECT_EQ(Play(), 0);
  EXPECT_TRUE(Logged("info 有参与者离开（房内其他 0 人）"));
  // Two events and then 18 ticks. Had alice been counted twice, one entry would remain after her
  // leave and the ticks would not end the session.
  EXPECT_EQ(waits, 2 + 18);
}

TEST_F(SessionTest, OtherEventsPostponeTheIdleTick) {
  args.empty_exit_secs = 0;
  room.steps = concat({{Step::Other(), Step::Data("hello"), Step::Other()}, idle(3)});
  EXPECT_EQ(Play(), 0);
  // The limit of 0 is met from the start, but the exit needs a wait that times out: three events
  // are consumed first, and the fourth wait is the first idle tick.
  EXPECT_EQ(waits, 4);
  EXPECT_TRUE(Logged("info 房间 0s 没有其他参与者，自动退出"));
}

TEST_F(SessionTest, OnlyTheExactStopPayloadEndsTheShare) {
  struct Case {
    std::string payload, topic;
    bool stops;
  };
  // Near misses in case, spacing and length must not stop the share, and a topic must not matter.
  // The last payload is built with a length of 5 so that its NUL byte is kept.
  const std::vector<Case> cases = {{"stop", "", true},     {"stop", "control", true}, {"STOP", "", false},
                                   {"stop\n", "", false},  {"stopped", "", false},    {" stop", "", false},
                                   {"", "", false},        {std::string("stop\0", 5), "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    SessionRig f;
    // With alice present, time alone cannot end the session, which leaves the payload or the Close
    // step as the reason.
    f.room.present = {"alice"};
    f.room.steps = {Step::Data(c.payload, c.topic), Step::Close()};
    EXPECT_EQ(f.Play(), 0);
    EXPECT_EQ(f.Logged("info 收到页面停止指令，退出"), c.stops);
    EXPECT_EQ(f.Logged("error 事件通道已关闭"), !c.stops);
    // A stop ends at the first wait; an ignored payload needs a second one, which reports the
    // closed stream.
    EXPECT_EQ(f.waits, c.stops ? 1 : 2);
    EXPECT_EQ(f.calls.Get().back(), "close");
  }
}

TEST_F(SessionTest, ARoomDisconnectLeavesInOrder) {
  room.present = {"alice"};
  room.steps = concat({{Step::Disconnected()}, idle(3)});
  EXPECT_EQ(Play(), 0);
  // The three idle ticks after the disconnect are not consumed, so the event itself ended the
  // watch.
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(LoggedInOrder(
      {"info 房间连接已断开（被请下线/会议收摊/顶号），退出", "info Capture loop exiting", "info glimcast 已退出"}));
  EXPECT_EQ(calls.Get().back(), "close");
}

TEST_F(SessionTest, TheEndOfTheEventStreamLeavesInOrder) {
  // With no steps the event stream has nothing to deliver. Its end is logged as an error, yet the
  // session still leaves in order with code 0.
  room.steps = {};
  EXPECT_EQ(Play(), 0);
  EXPECT_TRUE(LoggedInOrder({"error 事件通道已关闭", "info glimcast 已退出"}));
}

// Breaks one set-up step per case and checks the returned code, the exact error text and the exits
// asked for. An empty exits list marks the cases where the thread had not been started or had
// already ended by itself.
TEST_F(SessionTest, SetUpFailures) {
  struct Case {
    std::string name;
    std::function<void(SessionRig&)> arrange;
    int code;
    std::string err;
    std::vector<int> exits;  // exits asked for while the capture thread ran
    bool connected;
  };
  const std::vector<Case> cases = {
      {"no URL", [](SessionRig& f) { f.env.erase("LIVEKIT_URL"); }, 101, "glimcast: LIVEKIT_URL is not set\n", {},
       false},
      {"neither variable",
       [](SessionRig& f) { f.env.clear(); }, 101, "glimcast: LIVEKIT_URL is not set\n", {}, false},
      {"URL not UTF-8", [](SessionRig& f) { f.env["LIVEKIT_URL"] = "wss://\xff"; }, 101,
       "glimcast: LIVEKIT_URL is not set\n", {}, false},
      {"no token", [](SessionRig& f) { f.env.erase("LIVEKIT_TOKEN"); }, 101, "glimcast: LIVEKIT_TOKEN is not set\n",
       {}, false},
      {"connect refused", [](SessionRig& f) { f.room.connect_error = "401 invalid token"; }, 101,
       "glimcast: failed to connect to the room: 401 invalid token\n", {}, true},
      {"publish refused", [](SessionRig& f) { f.room.publish_error = "codec not allowed"; }, 101,
       "glimcast: failed to publish the screen track: codec not allowed\n", {101}, true},
      {"no capturer", [](SessionRig& f) { f.capture.no_capturer = true; }, 101,
       "glimcast: Failed to create desktop capturer\n", {101}, true},
      {"no first frame",
       [](SessionRig& f) {
         // Without frames the wait runs to its limit, so the rig's 60 s is cut to 30ms, the value
         // that the message repeats.
         f.capture.frames.clear();
         f.first_limit = 30ms;
       },
       101, "glimcast: no frame was captured within 30ms\n", {101}, true},
      {"capture thread failed before a frame",
       [](SessionRig& f) {
         // The thread ends by itself before delivering a size, so the session joins it, adds its
         // failure to the message and returns 101 without calling exit.
         f.capture.frames.clear();
         f.capture.throw_after_capture = 1;
       },
       101, "glimcast: the capture thread ended before the first frame: capturer broke\n", {}, true},
      {"missing window",
       [](SessionRig& f) {
         f.args.capture_source_type = SourceType::Window;
         f.args.source_id = 42;
         // The list holds only window 7, so 42 is missing. The capture thread writes the message
         // and asks for exit 2, and the session returns that code in place of 101.
         f.capture.sources = {{7, "Other", -1}};
       },
       2, "glimcast: source 42 不存在（窗口可能已关闭）\n", {2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig f;
    // If a broken step went through after all, this stop would end the session with 0 and the case
    // would fail on its code.
    f.room.steps = {Step::Data("stop")};
    c.arrange(f);
    EXPECT_EQ(f.Play(), c.code);
    EXPECT_EQ(f.err.Text(), c.err);
    EXPECT_EQ(f.exits, c.exits);
    EXPECT_EQ(f.calls.Has(std::string("connect ") + kUrl + " tok-123"), c.connected);
    // None of them leaves in order.
    EXPECT_FALSE(f.calls.Has("close"));
    EXPECT_FALSE(f.Logged("info glimcast 已退出"));
    // A case without a capturer has nothing that could be destroyed, so it is left out here.
    if (!c.exits.empty() && !f.capture.no_capturer) {
      EXPECT_TRUE(f.calls.Has("capturer destroyed")) << "the capture thread was not ended";
    }
  }
}

// Uses the client from NewRoomClient in place of the fake. Connecting comes before the capture
// thread starts, so no capturer may be created.
TEST_F(SessionTest, ThisBuildHasNoRoomClient) {
  std::unique_ptr<RoomClient> client = NewRoomClient();
  EXPECT_EQ(Play(client.get()), 101);
  EXPECT_EQ(err.Text(), "glimcast: failed to connect to the room: this build of glimcast has no meeting-room client\n");
  EXPECT_FALSE(calls.Has("capturer created"));
}

// Unlike a missing window, a missing screen does not end the program: no source is selected, and
// the track is published all the same.
TEST_F(SessionTest, AMissingScreenStillShares) {
  args.source_id = 42;
  room.steps = {Step::Frames(1), Step::Data("stop")};
  EXPECT_EQ(Play(), 0);
  EXPECT_TRUE(Logged("info 屏幕源 42 不在定点清单（macOS 预编译采集器不列 displays），走系统选窗器"));
  EXPECT_TRUE(rec->selected.empty());
  EXPECT_TRUE(calls.Has("publish screen_share VP9 screen-share on the source"));
  EXPECT_TRUE(Logged("info glimcast 已退出"));
}

TEST_F(SessionTest, FramesReachThePublishedSourceAndFollowAResize) {
  capture.frames = {{640, 480}, {640, 480}, {800, 600}};
  room.steps = {Step::Frames(3), Step::Data("stop")};
  args.capture_cursor = true;
  EXPECT_EQ(Play(), 0);
  ASSERT_TRUE(source);
  // A lower bound, since the thread may capture again before it is told to stop.
  EXPECT_GE(source->Frames(), 3);
  const auto last = source->Last();
  EXPECT_EQ(last.width, 800);
  EXPECT_EQ(last.height, 600);
  EXPECT_EQ(last.stride_y, 800);
  // Half of 800, as I420 stores its colour planes at half the width.
  EXPECT_EQ(last.stride_u, 400);
  EXPECT_EQ(last.rotation, 0);
  EXPECT_EQ(last.timestamp_us, 0);
  // The source is created once, with the size of the first frame; the later 800x600 frame arrives
  // with its own size.
  EXPECT_TRUE(calls.Has("video source 640x480 screencast"));
  ASSERT_EQ(rec->created.size(), 1u);
  EXPECT_TRUE(rec->created[0].include_cursor);
}

// One frame is delivered before the capturer throws, so set-up succeeds. The failure surfaces at
// the final join, where it is logged without changing the exit code.
TEST_F(SessionTest, ACaptureThreadFailureIsReportedWhenLeaving) {
  capture.throw_after_capture = 1;
  room.steps = {Step::Data("stop")};
  EXPECT_EQ(Play(), 0);
  EXPECT_TRUE(LoggedInOrder({"info 收到页面停止指令，退出", "error Capture thread join error: capturer broke",
                             "info glimcast 已退出"}));
  EXPECT_EQ(calls.Get().back(), "close");
}

}  // namespace
}  // namespace glimcast

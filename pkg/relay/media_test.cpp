#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/config/config.h"
#include "pkg/relay/publish.h"
#include "pkg/relay/relay.h"
#include "pkg/relay/testing.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sys::testing::EnvGuard;
using sys::testing::ScratchDir;

// The service of the tests without a stand-in, built once.
relay::Service& ops() {
  static relay::Service s;
  return s;
}

TEST(PublishArgs, FollowTheRequestInTheirOrder) {
  const struct {
    const char* name;
    relay::screenPublishReq req;
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"defaults", {}, "", {"--capture-cursor", "--capture-source-type", "screen"}},
      {"a window without an id", {.source_kind = "window"}, "", {"--capture-cursor", "--capture-source-type", "window"}},
      {"everything",
       {.empty_exit_secs = 30, .source_kind = "screen", .source_id = 18, .record_fps = 15},
       "r.mp4",
       {"--capture-cursor", "--capture-source-type", "screen", "--source-id", "18", "--empty-exit-secs", "30",
        "--record-mp4", "r.mp4", "--record-fps", "15"}},
      {"a frame rate without a path", {.record_fps = 15}, "", {"--capture-cursor", "--capture-source-type", "screen"}},
      {"negative numbers", {.empty_exit_secs = -1, .source_id = -5}, "", {"--capture-cursor", "--capture-source-type", "screen"}},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::pubArgs(c.path, c.req), c.want) << c.name;
}

TEST(PublishArgs, TailsAreFieldsCutAtWholeCharacters) {
  const std::string cjk300 = [] {
    std::string s = "a";
    while (s.size() + 3 <= 301) s += "错";  // 1 + 3*100 bytes: the last character crosses byte 300
    return s;
  }();
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \n\t \u3000", ""},
      {"  error:\n  bad\targument  ", "： error: bad argument"},
      {std::string(300, 'x'), "： " + std::string(300, 'x')},
      {std::string(301, 'x'), "： " + std::string(300, 'x') + "…"},
      {cjk300, "： " + cjk300.substr(0, 298) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::tailOf(c.in), c.want) << c.in;
}

TEST(PublishRequest, IsCheckedInOrder) {
  EnvGuard bin{"GLIMCAST_BIN"};
  ScratchDir tmp;
  const std::string missing = sys::path::Join(tmp.dir, "no-glimcast");
  ASSERT_TRUE(sys::Setenv("GLIMCAST_BIN", missing));
  const struct {
    std::string payload, want;
  } cases[] = {
      {"{\"token\":\"t\"}", "缺少 url/token（云端应现铸 -screen 令牌）"},
      {"{\"url\":\"u\",\"token\":\"t\",\"source_kind\":\"generic\",\"source_id\":3}", "source_kind 只认 screen/window"},
      {"{\"url\":\"u\",\"token\":\"t\",\"source_id\":7}", "source_id 必须配 source_kind"},
      {"{\"url\":\"u\",\"token\":\"t\",\"source_kind\":\"window\"}", "GLIMCAST_BIN 指向的文件不存在: " + missing},
  };
  for (const auto& c : cases) {
    auto r = ops().Handle("screen-publish", c.payload);
    ASSERT_TRUE(r) << c.payload;
    EXPECT_EQ(json::parse(*r), (json{{"ok", false}, {"error", c.want}})) << c.payload;
  }
  for (std::string bad : {"", "[1]", "{\"record\":1}", "{\"source_id\":\"7\"}"}) {
    auto r = ops().Handle("screen-publish", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("screen-publish 参数错误: ")) << r.error().message;
  }
}

TEST(SourceList, PassesTheArrayOnAndNamesFailures) {
  auto ran = [](std::string out, int64_t code = 0, bool deadline = false) {
    return zum::Result<sys::RunResult>(sys::RunResult{std::move(out), "", code, deadline, std::nullopt});
  };
  const std::string big = "[{\"id\":18446744073709551615,\"kind\":\"screen\",\"title\":\"b\"},{\"z\":1,\"a\":2.5}]";
  const struct {
    zum::Result<sys::RunResult> run;
    std::string want;
  } cases[] = {
      {ran(" [] \n"), "{\"ok\":true,\"sources\":[]}"},
      {ran(big + "\n"), "{\"ok\":true,\"sources\":" + big + "}"},
      {ran("null"), "{\"ok\":false,\"error\":\"枚举结果解析失败: json: cannot unmarshal null into an array of objects\"}"},
      {ran("[1]"), "{\"ok\":false,\"error\":\"枚举结果解析失败: json: cannot unmarshal array into an array of objects\"}"},
      {ran("{}"), "{\"ok\":false,\"error\":\"枚举结果解析失败: json: cannot unmarshal object into an array of objects\"}"},
      {ran("", 3), "{\"ok\":false,\"error\":\"枚举屏幕/窗口失败: exit status 3\"}"},
      {ran("[]", 1, true), "{\"ok\":false,\"error\":\"枚举屏幕/窗口失败: context deadline exceeded\"}"},
      {zum::Fail("start x: no such file"), "{\"ok\":false,\"error\":\"枚举屏幕/窗口失败: start x: no such file\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::sourcesReply(c.run), c.want);
  EXPECT_TRUE(relay::sourcesReply(ran("[")).starts_with("{\"ok\":false,\"error\":\"枚举结果解析失败: "));
}

// The handlers against the glimcast stand-in, with short waits and recorded ends.
class WithStandIn : public ::testing::Test {
 protected:
  ScratchDir tmp;
  EnvGuard bin{"GLIMCAST_BIN"}, share{"LOCAL_SHARE_DIR"}, tap{"GLIMCAST_AUDIOTAP"};
  EnvGuard log{"GLIMFAKE_LOG"}, exitCode{"GLIMFAKE_EXIT"}, err{"GLIMFAKE_STDERR"}, mp4{"GLIMFAKE_MP4"},
      life{"GLIMFAKE_LIFE_MS"}, sources{"GLIMFAKE_SOURCES"}, hang{"GLIMFAKE_SOURCES_HANG"};
  std::string logFile;
  std::mutex mu;
  std::vector<std::string> calls;  // "ask", "force", "own" in order
  std::vector<std::pair<std::string, std::string>> handed;

  // What each end does besides being recorded; the defaults do the real thing.
  std::function<void(sys::Process&)> ask, force;

  void SetUp() override {
    logFile = sys::path::Join(tmp.dir, "glim.log");
    ASSERT_TRUE(sys::Setenv("GLIMCAST_BIN", relay::testing::Glimfake()));
    ASSERT_TRUE(sys::Setenv("LOCAL_SHARE_DIR", sys::path::Join(tmp.dir, "share")));
    ASSERT_TRUE(sys::Setenv("GLIMFAKE_LOG", logFile));
    for (const char* name : {"GLIMFAKE_EXIT", "GLIMFAKE_STDERR", "GLIMFAKE_MP4", "GLIMFAKE_LIFE_MS", "GLIMFAKE_SOURCES",
                             "GLIMFAKE_SOURCES_HANG", "GLIMCAST_AUDIOTAP"})
      ASSERT_TRUE(sys::Unsetenv(name));
    config::ResetForTest();
    svc = makeService(waits());
  }
  std::unique_ptr<relay::Service> makeService(relay::mediaWaits w) {
    auto real = relay::defaultProcessEnds();
    ask = real.ask, force = real.force;
    return std::make_unique<relay::Service>(relay::Deps{
        .record_sink =
            [this](const std::string& meeting, const std::string& path) {
              std::lock_guard lk(mu);
              handed.emplace_back(meeting, path);
            },
        .waits = w,
        .ends = {[this](sys::Process& p) { note("ask"), ask(p); },
                 [this](sys::Process& p) { note("force"), force(p); },
                 [this, own = real.own](sys::Process& p) { note("own"), own(p); }},
    });
  }
  void TearDown() override {
    (void)svc->Handle("screen-publish-stop", "");
    (void)svc->Handle("meeting-audio-stop", "");
    svc.reset();
    config::ResetForTest();
  }
  std::unique_ptr<relay::Service> svc;
  std::string publish(const json& req) {
    auto r = svc->Handle("screen-publish", req.dump());
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : "";
  }
  static relay::mediaWaits waits() {
    return {.warmup = 3000ms, .sourcesLimit = 3000ms, .artifactLimit = 600ms, .artifactPoll = 20ms,
            .noRecordPause = 100ms, .forcedGrace = 500ms, .audioCheck = 3000ms};
  }
  void note(const char* what) {
    std::lock_guard lk(mu);
    calls.push_back(what);
  }
  std::vector<std::string> callsNow() {
    std::lock_guard lk(mu);
    return calls;
  }
  // The lines that the stand-in logged for its runs, all runs together.
  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    std::string text = ReadTestFile(logFile), line;
    for (char c : text) {
      if (c == '\n') lines.push_back(line), line.clear();
      else line += c;
    }
    return lines;
  }
  // The stand-in's log once its run is written whole: a busy machine may answer a request
  // before the stand-in it started has written anything.
  std::vector<std::string> loggedRun() {
    EXPECT_TRUE(WaitForText(logFile, "logged\n", std::chrono::seconds(120)));
    return logged();
  }
  static json parsed(const std::string& reply) { return json::parse(reply); }
};

TEST_F(WithStandIn, AnEarlyExitReportsItsStatusAndErrorTail) {
  ASSERT_TRUE(sys::Setenv("GLIMFAKE_EXIT", "101"));
  ASSERT_TRUE(sys::Setenv("GLIMFAKE_STDERR", "room:\\n  connect   failed\\n"));
  auto reply = parsed(publish({{"url", "wss://room"}, {"token", "tk"}, {"meeting_id", 5}}));
  EXPECT_EQ(reply, (json{{"ok", false}, {"error", "起播失败: glimcast 起播即退（exit status 101）： room: connect failed"}}));
  auto stop = parsed(*svc->Handle("screen-publish-stop", ""));
  EXPECT_EQ(stop, (json{{"ok", true}, {"note", "没有正在进行的共享"}}));
  EXPECT_TRUE(callsNow().empty());
}

TEST_F(WithStandIn, AStartedShareGetsItsArgumentsAndRoom) {
  ASSERT_TRUE(sys::Setenv("LIVEKIT_TOKEN", "inherited"));
  auto reply = parsed(publish({{"url", "wss://room"}, {"token", "tk"}, {"meeting_id", 9007199254740993LL},
                               {"source_kind", "window"}, {"source_id", 12}, {"empty_exit_secs", 30}}));
  (void)sys::Unsetenv("LIVEKIT_TOKEN");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["meeting_id"], 9007199254740993LL);
  auto lines = loggedRun();
  const std::vector<std::string> want = {"run pid=" + std::to_string(reply["pid"].get<int64_t>()),
                                         "arg=--capture-cursor", "arg=--capture-source-type", "arg=window",
                                         "arg=--source-id", "arg=12", "arg=--empty-exit-secs", "arg=30",
                                         "env LIVEKIT_URL=wss://room", "env LIVEKIT_TOKEN=tk", "logged"};
  EXPECT_EQ(lines, want);
}

TEST_F(WithStandIn, AStopAsksThenForcesThenEndsItItself) {
  const struct {
    const char* name;
    bool askEnds, forceEnds;
    std::vector<std::string> want;
  } cases[] = {
      {"the polite request ends it", true, false, {"ask"}},
      {"the forced taskkill ends it", false, true, {"ask", "force"}},
      {"only our own handle ends it", false, false, {"ask", "force", "own"}},
  };
  for (const auto& c : cases) {
    // Each wait after a request to end ends as soon as the process does: where that request
    // ends it, a long wait costs nothing and lets a busy machine see the end within it.
    auto w = waits();
    if (c.askEnds) w.noRecordPause = 120000ms;
    if (c.forceEnds) w.forcedGrace = 120000ms;
    svc = makeService(w);
    auto kill = [](sys::Process& p) { (void)p.Kill(); };
    auto nothing = [](sys::Process&) {};
    ask = c.askEnds ? std::function<void(sys::Process&)>(kill) : nothing;
    force = c.forceEnds ? std::function<void(sys::Process&)>(kill) : nothing;
    calls.clear();
    auto reply = parsed(publish({{"url", "u"}, {"token", "t"}, {"meeting_id", 1}}));
    ASSERT_EQ(reply["ok"], true) << c.name << reply.dump();
    auto stop = parsed(*svc->Handle("screen-publish-stop", "{}"));
    EXPECT_EQ(stop, (json{{"ok", true}, {"record_path", ""}, {"has_record", false}, {"record_bytes", 0}})) << c.name;
    EXPECT_EQ(callsNow(), c.want) << c.name;
    svc->WaitTasks();  // the hand-off task ends only when the process has ended
  }
}

TEST_F(WithStandIn, AShareThatEndedByItselfGetsNoTaskkillButItsRecordingIsReported) {
  ASSERT_TRUE(sys::Setenv("GLIMFAKE_MP4", "complete"));
  ASSERT_TRUE(sys::Setenv("GLIMFAKE_LIFE_MS", "4500"));
  ASSERT_TRUE(sys::Setenv("GLIMFAKE_EXIT", "0"));
  auto reply = parsed(publish({{"url", "u"}, {"token", "t"}, {"meeting_id", 44}, {"record", true}}));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  svc->WaitTasks();  // it left by itself and was handed off
  auto stop = parsed(*svc->Handle("screen-publish-stop", ""));
  EXPECT_EQ(callsNow(), std::vector<std::string>{});
  const std::string path = stop["record_path"];
  EXPECT_EQ(sys::path::Dir(path), sys::path::Join({tmp.dir, "share", "recordings"}));
  EXPECT_TRUE(sys::path::Base(path).starts_with("meeting-44-")) << path;
  EXPECT_EQ(stop["has_record"], true);
  EXPECT_EQ(stop["record_bytes"], 136);
  std::lock_guard lk(mu);
  EXPECT_EQ(handed, (std::vector<std::pair<std::string, std::string>>{{"44", path}}));
}

TEST_F(WithStandIn, ASecondShareStopsTheFirstWhoseRecordingIsStillHandedOff) {
  ASSERT_TRUE(sys::Setenv("GLIMFAKE_MP4", "complete"));
  const std::string first = sys::path::Join({tmp.dir, "share", "recordings", "first.mp4"});
  ASSERT_TRUE(sys::MakeDirs(sys::path::Dir(first)));
  auto one = parsed(publish({{"url", "u"}, {"token", "t"}, {"meeting_id", 1}, {"record_path", first}}));
  ASSERT_EQ(one["ok"], true) << one.dump();
  ASSERT_TRUE(sys::Unsetenv("GLIMFAKE_MP4"));
  auto two = parsed(publish({{"url", "u"}, {"token", "t"}, {"meeting_id", 2}}));
  ASSERT_EQ(two["ok"], true) << two.dump();
  EXPECT_NE(one["pid"], two["pid"]);
  EXPECT_FALSE(callsNow().empty());
  auto stop = parsed(*svc->Handle("screen-publish-stop", ""));
  EXPECT_EQ(stop["record_path"], "");
  svc->WaitTasks();
  std::lock_guard lk(mu);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].first, "1");
  EXPECT_EQ(sys::path::Base(handed[0].second), "first.mp4");
}

TEST_F(WithStandIn, ARecordPathOutsideTheRecordingsFolderRecordsNothing) {
  ASSERT_TRUE(sys::Setenv("GLIMFAKE_MP4", "complete"));
  const std::string outside = sys::path::Join(tmp.dir, "elsewhere.mp4");
  auto reply = parsed(publish({{"url", "u"}, {"token", "t"}, {"record_path", outside}}));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  for (const auto& line : loggedRun()) EXPECT_NE(line, "arg=--record-mp4");
  EXPECT_FALSE(sys::Lstat(outside));
}

TEST_F(WithStandIn, ARecordPathInTheRecordingsFolderIsRecordedBeforeTheFolderExists) {
  const std::string real = sys::path::Join(tmp.dir, "real-share");
  const std::string linked = sys::path::Join(tmp.dir, "linked-share");
  ASSERT_TRUE(sys::MakeDirs(real));
  ASSERT_TRUE(sys::testing::MakeLink(real, linked));
  const struct {
    const char* name;
    std::string share;
  } cases[] = {
      {"a share folder not made yet", sys::path::Join(tmp.dir, "new-share")},
      {"a share folder reached through a link", linked},
  };
  ASSERT_TRUE(sys::Setenv("GLIMFAKE_MP4", "complete"));
  for (const auto& c : cases) {
    ASSERT_TRUE(sys::Setenv("LOCAL_SHARE_DIR", c.share));
    config::ResetForTest();
    const std::string asked = sys::path::Join({c.share, "recordings", "r.mp4"});
    auto reply = parsed(publish({{"url", "u"}, {"token", "t"}, {"meeting_id", 8}, {"record_path", asked}}));
    ASSERT_EQ(reply["ok"], true) << c.name << reply.dump();
    auto stop = parsed(*svc->Handle("screen-publish-stop", ""));
    svc->WaitTasks();
    auto folder = sys::RealPath(sys::path::Join(c.share, "recordings"));
    ASSERT_TRUE(folder) << c.name;
    const std::string want = sys::path::Join(*folder, "r.mp4");
    EXPECT_EQ(stop["record_path"], want) << c.name;
    EXPECT_EQ(stop["has_record"], true) << c.name;
    std::lock_guard lk(mu);
    EXPECT_EQ(handed, (std::vector<std::pair<std::string, std::string>>{{"8", want}})) << c.name;
    handed.clear();
  }
}

TEST_F(WithStandIn, ATruncatedRecordingIsReportedAndNotHandedOff) {
  ASSERT_TRUE(sys::Setenv("GLIMFAKE_MP4", "truncated"));
  auto reply = parsed(publish({{"url", "u"}, {"token", "t"}, {"record", true}, {"record_fps", 12}}));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  auto stop = parsed(*svc->Handle("screen-publish-stop", ""));
  EXPECT_EQ(stop["has_record"], false);
  EXPECT_GT(stop["record_bytes"].get<int64_t>(), 0);
  svc->WaitTasks();
  auto lines = logged();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "arg=--record-fps"), lines.end());
  std::lock_guard lk(mu);
  EXPECT_TRUE(handed.empty());
}

TEST_F(WithStandIn, SourcesComeFromGlimcastOrNameItsFailure) {
  const struct {
    const char* name;
    const char* exit;  // GLIMFAKE_EXIT, unset when null
    bool hang;         // the listing never ends
    std::string want;
  } cases[] = {
      {"the list", nullptr, false, "{\"ok\":true,\"sources\":[{\"id\":7,\"kind\":\"window\",\"title\":\"a\"}]}"},
      {"a failed listing", "4", false, "{\"ok\":false,\"error\":\"枚举屏幕/窗口失败: exit status 4\"}"},
      {"a listing past its time limit", "4", true,
       "{\"ok\":false,\"error\":\"枚举屏幕/窗口失败: context deadline exceeded\"}"},
  };
  ASSERT_TRUE(sys::Setenv("GLIMFAKE_SOURCES", "[{\"id\":7,\"kind\":\"window\",\"title\":\"a\"}]"));
  for (const auto& c : cases) {
    // A listing that ends gets all the time a busy machine needs to start the stand-in; only the
    // hanging one is cut short.
    auto w = waits();
    w.sourcesLimit = c.hang ? 3000ms : 120000ms;
    svc = makeService(w);
    ASSERT_TRUE(c.exit ? sys::Setenv("GLIMFAKE_EXIT", c.exit) : sys::Unsetenv("GLIMFAKE_EXIT")) << c.name;
    ASSERT_TRUE(c.hang ? sys::Setenv("GLIMFAKE_SOURCES_HANG", "1") : sys::Unsetenv("GLIMFAKE_SOURCES_HANG")) << c.name;
    EXPECT_EQ(*svc->Handle("screen-sources", ""), c.want) << c.name;
  }
}

TEST_F(WithStandIn, TheAudioTapIsLookedForInItsOrder) {
  const std::string beside = sys::path::Join(sys::path::Dir(relay::testing::Glimfake()), "macos-audiotap");
  ASSERT_FALSE(sys::Lstat(beside)) << "the build folder already holds " << beside;
  const std::string tapFile = sys::path::Join(tmp.dir, "tap");
  ASSERT_TRUE(sys::WriteFileAtomic(tapFile, "x"));
  EXPECT_EQ(relay::audiotapPath(), std::nullopt);
  ASSERT_TRUE(sys::Setenv("GLIMCAST_AUDIOTAP", tapFile));
  EXPECT_EQ(relay::audiotapPath(), tapFile);
  // GLIMCAST_BIN in a folder that holds the tap: the variable, when set, is the only place.
  const std::string glimDir = sys::path::Join(tmp.dir, "bin");
  ASSERT_TRUE(sys::MakeDirs(glimDir));
  ASSERT_TRUE(sys::WriteFileAtomic(sys::path::Join(glimDir, "glimcast"), "x"));
  ASSERT_TRUE(sys::WriteFileAtomic(sys::path::Join(glimDir, "macos-audiotap"), "x"));
  ASSERT_TRUE(sys::Setenv("GLIMCAST_BIN", sys::path::Join(glimDir, "glimcast")));
  ASSERT_TRUE(sys::Setenv("GLIMCAST_AUDIOTAP", sys::path::Join(tmp.dir, "missing")));
  EXPECT_EQ(relay::audiotapPath(), std::nullopt);
  ASSERT_TRUE(sys::Unsetenv("GLIMCAST_AUDIOTAP"));
  EXPECT_EQ(relay::audiotapPath(), sys::path::Join(glimDir, "macos-audiotap"));
}

TEST_F(WithStandIn, MeetingAudioStartsStopsAndReportsAnEarlyEnd) {
  const std::string req = json{{"url", "wss://room"}, {"token", "tk"}, {"meeting_id", 3}}.dump();
  EXPECT_EQ(parsed(*svc->Handle("meeting-audio", req)),
            (json{{"ok", false}, {"error", "缺少系统声采集组件（macos-audiotap）——请升级本机连接"}}));
  EXPECT_TRUE(logged().empty()) << "no process starts without the audio tap";
  const std::string tapFile = sys::path::Join(tmp.dir, "tap");
  ASSERT_TRUE(sys::WriteFileAtomic(tapFile, "x"));
  ASSERT_TRUE(sys::Setenv("GLIMCAST_AUDIOTAP", tapFile));

  auto started = parsed(*svc->Handle("meeting-audio", req));
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["meeting_id"], 3);
  auto lines = loggedRun();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"arg=--publish-audio", "env LIVEKIT_URL=wss://room", "env LIVEKIT_TOKEN=tk",
                                      "logged"}));
  EXPECT_EQ(parsed(*svc->Handle("meeting-audio-stop", "not json")), (json{{"ok", true}, {"stopped", true}}));
  EXPECT_EQ(callsNow().front(), "ask");
  EXPECT_EQ(parsed(*svc->Handle("meeting-audio-stop", "")), (json{{"ok", true}, {"stopped", false}}));
  svc->WaitTasks();

  // Neither taskkill ends it: our own handle does.
  ask = force = [](sys::Process&) {};
  calls.clear();
  ASSERT_EQ(parsed(*svc->Handle("meeting-audio", req))["ok"], true);
  EXPECT_EQ(parsed(*svc->Handle("meeting-audio-stop", "")), (json{{"ok", true}, {"stopped", true}}));
  EXPECT_EQ(callsNow(), (std::vector<std::string>{"ask", "force", "own"}));
  svc->WaitTasks();  // returns once the watcher saw the end

  // The start check ends as soon as the stand-in does: a long one costs nothing, and a busy
  // machine still starts the stand-in within it.
  auto w = waits();
  w.audioCheck = 120000ms;
  svc = makeService(w);
  ASSERT_TRUE(sys::Setenv("GLIMFAKE_EXIT", "2"));
  ::testing::internal::CaptureStderr();
  auto failed = parsed(*svc->Handle("meeting-audio", req));
  svc->WaitTasks();
  const std::string errText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, (json{{"ok", false}, {"error", "系统声采集起播失败（见本机连接日志）"}}));
  EXPECT_NE(errText.find(" 系统声采集进程退出: exit status 2\n"), std::string::npos) << errText;
  EXPECT_EQ(parsed(*svc->Handle("meeting-audio-stop", "")), (json{{"ok", true}, {"stopped", false}}));
}

}  // namespace

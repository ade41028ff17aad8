#include <gtest/gtest.h>

#include "pkg/relay/shot.h"
#include "pkg/relay/testing.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/png.h"
#include "pkg/sys/testing.h"

namespace {

using namespace std::chrono_literals;
using relay::Clock;
using relay::Deadline;
using sys::testing::EnvGuard;
using sys::testing::ScratchDir;

TEST(Markers, ByteOrderMarkAndWhiteSpaceGoUnknownOnesAreQuoted) {
  const struct {
    std::string in, want, err;
  } cases[] = {
      {"\xEF\xBB\xBF" "armed\n", "armed", ""},
      {"  ok \r\n", "ok", ""},
      {"cancelled", "cancelled", ""},
      {"", "", ""},
      {"\xEF\xBB\xBF \n", "", ""},
      {"done", "", "截图轮询器写下无法识别的结果: \"done\""},
      {"x\"y\nmore", "", "截图轮询器写下无法识别的结果: \"x\\\"y\""},
      {"ARMED", "", "截图轮询器写下无法识别的结果: \"ARMED\""},
  };
  for (const auto& c : cases) {
    auto got = relay::pollMarker(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.err);
    }
  }
  ScratchDir tmp;
  auto missing = relay::readMarker(sys::path::Join(tmp.dir, "res.txt"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
}

TEST(Markers, TheWatcherBudgetEndsBeforeTheDeadline) {
  const auto now = Clock::now();
  const struct {
    std::optional<std::chrono::milliseconds> left;
    int64_t want;
  } cases[] = {{std::nullopt, 60000}, {2000ms, 1000}, {2499ms, 1000}, {2500ms, 1000}, {10000ms, 8500}, {60000ms, 58500}, {600000ms, 60000}};
  for (const auto& c : cases) {
    std::optional<Deadline> d;
    if (c.left) d = Deadline{now + *c.left};
    EXPECT_EQ(relay::remainingPollMs(d, 60000, now), c.want) << (c.left ? c.left->count() : -1);
  }
  auto script = relay::clipboardPollScript(58500, "m", "p");
  EXPECT_NE(script.find("AddMilliseconds(58500)"), std::string::npos);
  EXPECT_NE(script.find("Start-Sleep -Milliseconds 500"), std::string::npos);
}

// The legacy road against the PowerShell stand-in, which also plays the snipping tool's opener.
class LegacyRoad : public ::testing::Test {
 protected:
  ScratchDir tmp;
  EnvGuard play{"PSFAKE_PLAY"}, log{"PSFAKE_LOG"}, opened{"PSFAKE_OPENED"}, openerExit{"PSFAKE_OPENER_EXIT"};
  std::string logFile, openedFile;
  void SetUp() override {
    logFile = sys::path::Join(tmp.dir, "ps.txt");
    openedFile = sys::path::Join(tmp.dir, "opened.txt");
    ASSERT_TRUE(sys::Setenv("PSFAKE_LOG", logFile));
    ASSERT_TRUE(sys::Setenv("PSFAKE_OPENED", openedFile));
    ASSERT_TRUE(sys::Unsetenv("PSFAKE_OPENER_EXIT"));
  }
  relay::CaptureOutcome run(const std::string& steps, Deadline d = {Clock::now() + 120s}) {
    EXPECT_TRUE(sys::Setenv("PSFAKE_PLAY", steps));
    (void)sys::Remove(logFile);
    (void)sys::Remove(openedFile);
    return relay::legacyScreenClipShot(d, 2048, {relay::testing::Psfake(), {relay::testing::Psfake()}});
  }
  std::map<std::string, std::string> seen() { return relay::testing::PsLog(logFile); }
  void expectFolderGone() {
    auto marker = seen()["marker"];
    ASSERT_FALSE(marker.empty()) << "the watcher never ran";
    EXPECT_EQ(sys::path::Base(marker), "res.txt");
    EXPECT_TRUE(sys::path::Base(sys::path::Dir(marker)).starts_with("zum-shot-"));
    EXPECT_FALSE(sys::Lstat(sys::path::Dir(marker))) << marker;
  }
};

TEST_F(LegacyRoad, AnImageOnTheClipboardComesBackShrunk) {
  std::vector<uint8_t> pix(size_t(3840) * 1080 * 3, 90);
  const std::string png = sys::path::Join(tmp.dir, "snip.png");
  ASSERT_TRUE(sys::WriteFileAtomic(png, *sys::EncodePNG(pix.data(), 3840, 1080, 3, 1)));
  auto got = run("write:\\Barmed\\n|wait-opened|png:" + png + "|ok|hang");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(*got) << "cancelled";
  EXPECT_EQ((*got)->Width, 2048);
  EXPECT_EQ((*got)->Height, 576);
  EXPECT_EQ(ReadTestFile(openedFile), "ms-screenclip:\n");
  auto s = seen();
  EXPECT_EQ(s["kind"], "watch");
  EXPECT_EQ(s["sta"], "-STA");
  EXPECT_EQ(s["png"], sys::path::Join(sys::path::Dir(s["marker"]), "shot.png"));
  const int64_t budget = std::stoll(s["budget"]);
  EXPECT_LE(budget, 118500);
  EXPECT_GE(budget, 60000 - 1) << "at most the wish: " << budget;
  expectFolderGone();
}

TEST_F(LegacyRoad, EachWayTheWatcherEnds) {
  const struct {
    const char* name;
    std::string steps;
    std::string err;  // "" : cancelled
    bool opened;
  } cases[] = {
      {"cancelled", "armed|wait-opened|sleep:300|cancelled|hang", "", true},
      {"cancelled, then exits", "armed|wait-opened|cancelled", "", true},
      {"exits after armed without a result", "armed|wait-opened", "截图轮询器提前结束（armed）", true},
      {"a PowerShell error before armed", "stderr:Add-Type : Cannot add type. ZumShot\\nAt line:1|exit:1",
       "截图轮询器失败: Add-Type : Cannot add type. ZumShot", false},
      {"does nothing, as Wine's", "", "剪贴板轮询器没能就绪（没等到 armed）", false},
      {"unknown marker", "write:done|hang", "截图轮询器写下无法识别的结果: \"done\"", false},
      {"ok without an image", "armed|wait-opened|ok|hang", "截图工具回了结果但没落图: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.steps);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_FALSE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message.starts_with(c.err)) << got.error().message;
    }
    EXPECT_EQ(sys::Lstat(openedFile).has_value(), c.opened);
    expectFolderGone();
  }
}

TEST_F(LegacyRoad, TheOpenerFailsOrTheDeadlinePasses) {
  ASSERT_TRUE(sys::Setenv("PSFAKE_OPENER_EXIT", "2"));
  auto noTool = run("armed|hang");
  ASSERT_FALSE(noTool);
  EXPECT_EQ(noTool.error().message, "系统截图工具没能唤起（ms-screenclip）: exit status 2");
  expectFolderGone();
  ASSERT_TRUE(sys::Unsetenv("PSFAKE_OPENER_EXIT"));

  // Long enough for the stand-in to start and report "armed" on a busy machine (a Wine start
  // can take seconds); the budget is what was left then, less the margin.
  auto late = run("armed|hang", {Clock::now() + 20s});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "截图超时：等待窗口内没等到新图");
  const int budget = std::stoi(seen()["budget"]);
  EXPECT_GE(budget, 1000);
  EXPECT_LE(budget, 18500);
  expectFolderGone();
}

TEST_F(LegacyRoad, ATempFolderNamedWithQuotesIsReadBackExactly) {
  const std::string odd = sys::path::Join(tmp.dir, "O'Brien \u2019s \u2018t\u201A\u201B");
  ASSERT_TRUE(sys::MakeDirs(odd));
  EnvGuard a("TMPDIR"), b("TMP"), c("TEMP");
  for (auto* v : {"TMPDIR", "TMP", "TEMP"}) ASSERT_TRUE(sys::Setenv(v, odd));
  if (sys::TempDir() != odd) GTEST_SKIP() << "the temporary folder does not follow the environment here";
  auto got = run("armed|wait-opened|cancelled");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(sys::path::Dir(sys::path::Dir(seen()["marker"])), odd);
  expectFolderGone();
}

}  // namespace

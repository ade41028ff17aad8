/*
 * Runs the share ops against a real configuration file in a scratch folder, with a fake PowerShell
 * that plays the steps in PSFAKE_PLAY and logs what it was given to PSFAKE_LOG. The fixture points
 * the environment at the scratch folder, resets the configuration, binds an account and shares one
 * folder. Tests then go through Service::Handle, or through pick, which calls sharePickWindows
 * directly so that the program and the deadline can be chosen. Environment and configuration
 * belong to the whole process, which is why the configuration is reset before and after a test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/config/config.h"
#include "pkg/relay/relay.h"
#include "pkg/relay/shot.h"
#include "pkg/relay/testing.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace {

// The service of these tests, built once.
relay::Service& ops() {
  static relay::Service s;
  return s;
}

using namespace std::chrono_literals;
using json = nlohmann::json;
using relay::Clock;
using sys::testing::EnvGuard;

#ifdef _WIN32
constexpr const char* kHomeVar = "USERPROFILE";
#else
constexpr const char* kHomeVar = "HOME";
#endif

// A configuration file of its own with a bound account, and the PowerShell stand-in.
class Share : public ::testing::Test {
 protected:
  sys::testing::ScratchDir tmp;
  EnvGuard cfg{"LOCAL_CONFIG_FILE"}, home{kHomeVar}, play{"PSFAKE_PLAY"}, log{"PSFAKE_LOG"};
  std::string file, a, b, logFile;
  // The variables are set before the reset, and the account is bound before AddShare, which fails
  // without one (see NoAccountNoShare).
  void SetUp() override {
    file = sys::path::Join(tmp.dir, "config.json");
    a = sys::path::Join(tmp.dir, "docs");
    // Holds both an ASCII quote and U+2019, two characters that PowerShell takes as the end of a
    // quoted string, so a missed doubling shows up as a wrong path.
    b = sys::path::Join(tmp.dir, "O'Brien\u2019s");
    logFile = sys::path::Join(tmp.dir, "ps.txt");
    ASSERT_TRUE(sys::MakeDirs(a));
    ASSERT_TRUE(sys::MakeDirs(b));
    ASSERT_TRUE(sys::Setenv("LOCAL_CONFIG_FILE", file));
    ASSERT_TRUE(sys::Setenv(kHomeVar, tmp.dir));
    ASSERT_TRUE(sys::Setenv("PSFAKE_LOG", logFile));
    config::ResetForTest();
    ASSERT_TRUE(config::BindAccount("u1"));
    ASSERT_TRUE(config::AddShare(a));
  }
  void TearDown() override { config::ResetForTest(); }
  // Removes the old log first, so that seen() tells of this run alone, and passes the default
  // through pickDefault as doSharePick does.
  zum::Result<std::string> pick(const std::string& steps, const std::string& def = "",
                                relay::Deadline d = {Clock::now() + 120s}) {
    EXPECT_TRUE(sys::Setenv("PSFAKE_PLAY", steps));
    (void)sys::Remove(logFile);
    return relay::sharePickWindows(d, relay::pickDefault(def), relay::testing::Psfake());
  }
  std::map<std::string, std::string> seen() { return relay::testing::PsLog(logFile); }
  // The logged target is the choice file, so its parent is the request's temporary folder. The
  // first assertion keeps a dialog that never ran from passing as a cleaned-up one.
  void expectFolderGone() {
    auto target = seen()["target"];
    ASSERT_FALSE(target.empty()) << "the dialog never ran";
    EXPECT_TRUE(sys::path::Base(sys::path::Dir(target)).starts_with("zum-pick-")) << target;
    EXPECT_FALSE(sys::Lstat(sys::path::Dir(target))) << target;
  }
};

TEST_F(Share, ListAndRemove) {
  auto list = ops().Handle("share-list", "ignored");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(json::parse(*list), (json{{"shares", {a}}, {"suspended", false}, {"account", "u1"}}));
  auto rm = ops().Handle("share-rm", json{{"path", a}}.dump());
  ASSERT_TRUE(rm) << rm.error().message;
  // Compared as text rather than parsed, which also pins the order of the keys.
  EXPECT_EQ(*rm, R"({"shares":[]})");
  EXPECT_EQ(*ops().Handle("share-list", ""), R"({"shares":[],"suspended":false,"account":"u1"})");
  // Unlike share-list, which ignores its payload, share-rm needs one.
  auto bad = ops().Handle("share-rm", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "share-rm 参数错误: unexpected end of JSON input");
}

TEST_F(Share, PickedFolderIsSharedAndTheDefaultPreselected) {
  // The blanks around the default must be trimmed before the folder is looked up.
  auto got = pick("pick-default", "  " + b + " ");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(json::parse(*got), (json{{"path", b}, {"shares", {a, b}}}));
  auto s = seen();
  EXPECT_EQ(s["default"], b) << "the quotes of the default came back wrong";
  EXPECT_EQ(s["topmost"], "1");
  EXPECT_EQ(s["sta"], "-STA");
  // Searches only for the letters between the two quote characters, so it does not matter how the
  // file writes those.
  EXPECT_NE(ReadTestFile(file).find("Brien"), std::string::npos) << "not in the configuration file";
  expectFolderGone();

  // "hang" keeps the fake running after the choice, so an answer can come only from polling the
  // file.
  auto again = pick("pick:" + b + "|hang", sys::path::Join(tmp.dir, "no-such-folder"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(json::parse(*again), (json{{"path", b}, {"shares", {a, b}}})) << "a shared folder is not added twice";
  EXPECT_EQ(seen().count("default"), 0u) << "a default that is no folder is not preselected";
  expectFolderGone();
}

TEST_F(Share, EachWayTheDialogEnds) {
  // The cases that expect no error must all give this reply, with the list unchanged.
  const json cancelled{{"cancelled", true}, {"shares", {a}}};
  const struct {
    const char* name;
    std::string steps, err;
  } cases[] = {
      {"closed without a choice", "", ""},
      {"empty choice, still running", "pick:|hang", ""},
      {"a PowerShell error", "stderr:Add-Type : no forms here\\nline two|exit:1", "文件夹选择框没能弹出：Add-Type : no forms here"},
      {"a file, not a folder", "pick:" + file, "不是目录: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pick(c.steps);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(json::parse(*got), cancelled);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message.starts_with(c.err)) << got.error().message;
    }
    expectFolderGone();
  }
  // Long enough for the stand-in to start on a busy machine (a Wine start can take seconds).
  auto late = pick("hang", "", {Clock::now() + 20s});
  ASSERT_FALSE(late);
  // The text says 150 seconds although this deadline was 20: it is fixed and not worked out from
  // the deadline.
  EXPECT_EQ(late.error().message, "选择超时（150 秒未完成），未共享任何目录");
  expectFolderGone();
}

TEST_F(Share, NoAccountNoShare) {
  // Overwriting the file drops the account that SetUp bound, and the reset makes the configuration
  // start over from it. The picked folder is a good one, so the missing account is what makes the
  // pick fail.
  ASSERT_TRUE(sys::WriteFileAtomic(file, "{}"));
  config::ResetForTest();
  auto got = pick("pick:" + b);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().message.empty());
}

}  // namespace

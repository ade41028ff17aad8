// The search route against real processes: a fake tool built for the target, and on Linux
// the installed rg and grep.
#include <gtest/gtest.h>

#include "pkg/fsserver/searchproc.h"
#include "pkg/fsserver/testutil_test.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"

namespace fsserver::testing {
namespace {

// Runs the route with the real process starter and replaces only the tool lookup. The lookup
// expects the fake tool beside the test executable and knows it as rg alone, so grep is never
// chosen.
class ToolSearchTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    deps_.startSearch = StartSearchProcess;
    auto self = sys::ExecutablePath();
    ASSERT_TRUE(self);
#ifdef _WIN32
    fake_ = sys::path::Join(sys::path::Dir(*self), "fake_rg.exe");
#else
    fake_ = sys::path::Join(sys::path::Dir(*self), "fake_rg");
#endif
    deps_.lookPath = [this](const std::string& name) -> zum::Result<std::string> {
      if (name == "rg" || name == "rg.exe") return fake_;
      return zum::Fail("not found");
    };
    // Environment variables belong to the whole test process, so they are cleared before and after
    // each test; otherwise one test's settings would reach the next one's tool.
    for (auto* v : {"FAKE_RG_OUT", "FAKE_RG_EXIT", "FAKE_RG_HANG", "FAKE_RG_QUIET", "FAKE_RG_READY"}) (void)sys::Unsetenv(v);
  }
  void TearDown() override {
    for (auto* v : {"FAKE_RG_OUT", "FAKE_RG_EXIT", "FAKE_RG_HANG", "FAKE_RG_QUIET", "FAKE_RG_READY"}) (void)sys::Unsetenv(v);
    ServiceTest::TearDown();
  }
  std::string fake_;
};

TEST_F(ToolSearchTest, ArgumentsArriveAsAListWithoutAShell) {
  // Quotes, "&", "|", "%PATH%" and "$HOME" would be split or expanded by a shell. The whole string
  // has to come back as one argument.
  std::string q = "-a \"b\" & c|d %PATH% $HOME";
  auto r = Get("/search?path=" + Esc(shares_[0]) + "&q=" + Esc(q) + "&glob=" + Esc("*.txt"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  std::vector<std::string> args;
  // The text of each match is one argument as the tool received it, without the executable itself.
  for (auto& m : j["matches"]) args.push_back(m["text"]);
  EXPECT_EQ(args, (std::vector<std::string>{"--line-number", "--no-heading", "--max-columns", "400", "-e", q, "--glob",
                                            "*.txt", "."}));
  EXPECT_EQ(j["matches"][0]["file"], "args.txt");
}

TEST_F(ToolSearchTest, ExitTwoWithoutOutputFails) {
  (void)sys::Setenv("FAKE_RG_QUIET", "1");
  (void)sys::Setenv("FAKE_RG_EXIT", "2");
  auto r = Get("/search?path=" + Esc(shares_[0]) + "&q=x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Json()["hint"], "搜索失败（rg 退出码 2，没有任何输出）");
}

TEST_F(ToolSearchTest, DeadlineKillsAHangingTool) {
  sys::testing::ScratchDir dir;
  const std::string ready = sys::path::Join(dir.dir, "ready");
  (void)sys::Setenv("FAKE_RG_QUIET", "1");
  (void)sys::Setenv("FAKE_RG_OUT", "a.txt:3:hit\n");
  (void)sys::Setenv("FAKE_RG_READY", ready);
  (void)sys::Setenv("FAKE_RG_HANG", "120");
  // The deadline counts from the moment the tool has written its line, however slowly it started.
  deps_.startSearch = [ready](const std::vector<std::string>& argv, const std::string& cwd) {
    auto p = StartSearchProcess(argv, cwd);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Ends when the start failed, the ready file exists or 120 seconds have passed. The check
    // after the loop tells these apart from success.
    while (p && !sys::Lstat(ready) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(sys::Lstat(ready)) << "the tool never wrote its output";
    return p;
  };
  deps_.searchTimeout = std::chrono::milliseconds(300);
  // Taken before the request, so the measured time includes the wait for the ready file as well as
  // the 300 ms deadline.
  auto start = std::chrono::steady_clock::now();
  auto r = Get("/search?path=" + Esc(shares_[0]) + "&q=x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100))
      << "the search waited for the tool instead of ending it at its deadline";
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["truncated"], true);
  // The line written before the hang is still read and counted.
  EXPECT_EQ(r.Json()["total"], 1);
}

#ifndef _WIN32
TEST_F(ToolSearchTest, RealRgAndGrep) {
  Write("s1/a.txt", "alpha\n-beta line\n");
  Write("s1/sub/b.md", "-beta again\n");
  for (std::string tool : {"rg", "grep"}) {
    // Only the tool under test is found, so in the second round the lookup of rg fails and the
    // route falls back to grep.
    deps_.lookPath = [tool](const std::string& name) -> zum::Result<std::string> {
      if (name == tool) return "/usr/bin/" + tool;
      return zum::Fail("not found");
    };
    // A tool that is not installed at this path is skipped, not failed.
    if (!std::filesystem::exists("/usr/bin/" + tool)) continue;
    auto r = Get("/search?path=" + Esc(shares_[0]) + "&q=-beta");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.Json();
    EXPECT_EQ(j["engine"], tool);
    // One hit in each file, the second in a subfolder, so this also shows that the search
    // descends. The leading dash of the pattern must not be read as an option.
    EXPECT_EQ(j["total"], 2) << r.body;
    auto md = Get("/search?path=" + Esc(shares_[0]) + "&q=-beta&glob=" + Esc("*.md")).Json();
    ASSERT_EQ(md["total"], 1) << tool;
    // The path is relative to the share because the tool runs there and searches ".".
    EXPECT_EQ(md["matches"][0]["file"], "sub/b.md");
    EXPECT_EQ(md["matches"][0]["line"], 1);
    EXPECT_EQ(md["matches"][0]["text"], "-beta again");
  }
}
#endif

}  // namespace
}  // namespace fsserver::testing

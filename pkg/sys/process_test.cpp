#include "pkg/sys/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/sys/testdata/procfake.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sys::ProcessSpec fake(std::vector<std::string> steps) {
  sys::ProcessSpec spec;
  spec.argv = {ProcfakePath()};
  spec.argv.insert(spec.argv.end(), steps.begin(), steps.end());
  return spec;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits until the file holds text containing want, or the limit passes.
bool waitFor(const std::filesystem::path& p, std::string_view want, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (readFile(p).find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("zum-proc-" + std::to_string(Clock::now().time_since_epoch().count()) + "-" +
             std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline std::atomic<int> counter_{0};
  std::filesystem::path path_;
};

TEST(QuoteWindowsArg, StandardRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"x\"y", "x\\\"y"},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"a\\\\\"b", "a\\\\\\\\\\\"b"},
      {"C:\\dir\\file", "C:\\dir\\file"},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::QuoteWindowsArg(c.in), c.want) << c.in;
}

TEST(Run, CollectsBothOutputsAndExitCode) {
  auto r = sys::Run(fake({"out", "to out", "err", "to err", "out", "again", "exit", "3"}), Clock::now() + 20s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "to out\nagain\n");
  EXPECT_EQ(r->err, "to err\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->deadlinePassed);
}

TEST(Run, LargeOutputOnBothStreams) {
  // Both pipes must be drained at once, or the child blocks on a full one.
  auto r = sys::Run(fake({"lines", "20000", "line-", "bigerr", "200000", "z", "bigline", "300000", "e"}),
                    Clock::now() + 20s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_TRUE(r->out.starts_with("line-1\nline-2\n"));
  EXPECT_EQ(r->err.size(), 200001u);
}

TEST(Run, WorkingFolderAndEnvironment) {
  TempDir dir;
  auto spec = fake({"pwd", "env", "ZUM_PROC_TEST"});
  spec.cwd = dir.path().string();
  spec.addEnv = {{"ZUM_PROC_TEST", "值 1"}};
  auto r = sys::Run(spec, Clock::now() + 20s);
  ASSERT_TRUE(r) << r.error().message;
  auto lines = r->out;
  EXPECT_NE(lines.find(dir.path().filename().string()), std::string::npos) << lines;
  EXPECT_NE(lines.find("\n值 1\n"), std::string::npos) << lines;
}

TEST(Run, StartFailures) {
  auto spec = fake({"out", "x"});
  spec.cwd = (std::filesystem::temp_directory_path() / "zum-no-such-folder-here").string();
  auto r = sys::Run(spec, Clock::now() + 20s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("zum-no-such-folder-here"), std::string::npos) << r.error().message;

  sys::ProcessSpec missing;
  missing.argv = {(std::filesystem::temp_directory_path() / "zum-no-such-program.exe").string()};
  r = sys::Run(missing, Clock::now() + 20s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

TEST(Run, DeadlineEndsTheProcessWithCodeOne) {
  auto start = Clock::now();
  auto r = sys::Run(fake({"out", "early", "sleep", "10000"}), start + 200ms);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->deadlinePassed);
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_EQ(r->out, "early\n");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 3s);
}

TEST(Run, AnswersAtDeadlineWhileAStartedProgramHoldsTheOutput) {
  TempDir dir;
  auto tick = dir.path() / "tick";
  auto start = Clock::now();
  // The deadline leaves time for a slow start (Wine), as ending a process while it starts
  // another upsets Wine.
  auto r = sys::Run(fake({"out", "parent", "spawn", "out", "child", "tick", tick.string(), "2500", "out", "late"}),
                    start + 1500ms);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->deadlinePassed);  // the process itself ended on its own
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_GE(took, 1490ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(r->out.find("late"), std::string::npos);
  // The started program was not ended: it finishes on its own.
  EXPECT_TRUE(waitFor(tick, "done", 10s));
}

TEST(Process, KillTreeEndsProgramsItStarted) {
  TempDir dir;
  auto tick = dir.path() / "tick";
  auto spec = fake({"spawn", "tick", tick.string(), "8000"});
  spec.trackTree = true;
  auto p = sys::Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(waitFor(tick, "t", 10s));
  auto code = (*p)->Wait();  // the starter ends at once; its child keeps the tree alive
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE((*p)->KillTree());
  // Once the tree is gone the outputs close and the file stops growing.
  char buf[256];
  auto n = (*p)->Stdout().Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  std::this_thread::sleep_for(100ms);
  auto before = readFile(tick);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(readFile(tick), before);
  EXPECT_EQ(before.find("done"), std::string::npos);
}

TEST(Process, KillEndsOnlyTheProcessAndWaitUntilTimesOut) {
  auto p = sys::Process::Start(fake({"sleep", "10000"}));
  ASSERT_TRUE(p) << p.error().message;
  auto w = (*p)->WaitUntil(Clock::now() + 50ms);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  ASSERT_TRUE((*p)->Kill());
  auto code = (*p)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE((*p)->Kill());  // ending an ended process is no error
}

TEST(Process, CancelStopsABlockedRead) {
  auto p = sys::Process::Start(fake({"sleep", "10000"}));
  ASSERT_TRUE(p) << p.error().message;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    (*p)->Stdout().Cancel();
  });
  char buf[16];
  auto n = (*p)->Stdout().Read(buf, sizeof buf);
  canceller.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE((*p)->Kill());
  ASSERT_TRUE((*p)->Wait());
}

TEST(Run, ConcurrentStartsDoNotShareOutputs) {
  // A short command must not wait for a long one started at the same moment.
  std::vector<std::thread> threads;
  std::atomic<int> slow{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2) {
        auto r = sys::Run(fake({"sleep", "1500"}), Clock::now() + 10s);
        EXPECT_TRUE(r);
        return;
      }
      auto start = Clock::now();
      auto r = sys::Run(fake({"out", "quick"}), Clock::now() + 10s);
      EXPECT_TRUE(r);
      if (Clock::now() - start > 1200ms) ++slow;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(slow.load(), 0);
}

TEST(ShellPath, NamesTheInterpreter) {
  std::string p = sys::ShellPath();
#ifdef _WIN32
  EXPECT_TRUE(p.ends_with(".exe") || p.ends_with(".EXE")) << p;
#else
  EXPECT_EQ(p, "/bin/sh");
#endif
}

}  // namespace

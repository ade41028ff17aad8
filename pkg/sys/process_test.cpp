#include "pkg/sys/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "pkg/sys/env.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testdata/procfake.h"
#include "pkg/sys/testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A deadline for commands that end on their own: reached only when something hangs.
constexpr auto kAmpleTime = 120s;

sys::ProcessSpec fake(std::vector<std::string> steps) {
  sys::ProcessSpec spec;
  spec.argv = {ProcfakePath()};
  spec.argv.insert(spec.argv.end(), steps.begin(), steps.end());
  return spec;
}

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
  auto r = sys::Run(fake({"out", "to out", "err", "to err", "out", "again", "exit", "3"}), Clock::now() + kAmpleTime);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "to out\nagain\n");
  EXPECT_EQ(r->err, "to err\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->deadlinePassed);
}

TEST(Run, LargeOutputOnBothStreams) {
  // Both pipes must be drained at once, or the child blocks on a full one.
  auto r = sys::Run(fake({"lines", "20000", "line-", "bigerr", "200000", "z", "bigline", "300000", "e"}),
                    Clock::now() + kAmpleTime);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_TRUE(r->out.starts_with("line-1\nline-2\n"));
  EXPECT_EQ(r->err.size(), 200001u);
}

TEST(Run, WorkingFolderAndEnvironment) {
  sys::testing::ScratchDir dir;
  auto spec = fake({"pwd", "env", "ZUM_PROC_TEST"});
  spec.cwd = dir.dir;
  spec.addEnv = {{"ZUM_PROC_TEST", "值 1"}};
  auto r = sys::Run(spec, Clock::now() + kAmpleTime);
  ASSERT_TRUE(r) << r.error().message;
  auto lines = r->out;
  EXPECT_NE(lines.find(sys::path::Base(dir.dir)), std::string::npos) << lines;
  EXPECT_NE(lines.find("\n值 1\n"), std::string::npos) << lines;
}

TEST(Run, StartFailures) {
  auto spec = fake({"out", "x"});
  spec.cwd = sys::path::Join(sys::TempDir(), "zum-no-such-folder-here");
  auto r = sys::Run(spec, Clock::now() + kAmpleTime);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("zum-no-such-folder-here"), std::string::npos) << r.error().message;

  sys::ProcessSpec missing;
  missing.argv = {sys::path::Join(sys::TempDir(), "zum-no-such-program.exe")};
  r = sys::Run(missing, Clock::now() + kAmpleTime);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

// A deadline this far ahead finds a started program running even on a loaded machine under
// Wine, which cannot end a process that is still starting.
constexpr auto kRunningBy = 8s;

TEST(Run, DeadlineEndsTheProcessWithCodeOne) {
  auto start = Clock::now();
  auto r = sys::Run(fake({"out", "early", "sleep", "120000"}), start + kRunningBy);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->deadlinePassed);
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_EQ(r->out, "early\n");
  EXPECT_GE(took, kRunningBy);
  EXPECT_LT(took, 60s) << "Run waited for the program instead of ending it at the deadline";
}

TEST(Run, AnswersAtDeadlineWhileAStartedProgramHoldsTheOutput) {
  sys::testing::ScratchDir dir;
  std::string tick = sys::path::Join(dir.dir, "tick");
  auto start = Clock::now();
  // The started program holds the output until it is told to stop, so Run answers at the
  // deadline, which must find the process ended: two program starts on a loaded machine.
  constexpr auto kEndedBy = 30s;
  auto r = sys::Run(fake({"out", "parent", "spawn", "out", "child", "tick", tick, "120000", "out", "late"}),
                    start + kEndedBy);
  auto took = Clock::now() - start;
  std::string seen = ReadTestFile(tick);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->deadlinePassed);  // the process itself ended on its own
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_GE(took, kEndedBy);
  EXPECT_EQ(seen.find("done"), std::string::npos) << "Run answered only after the started program ended";
  EXPECT_EQ(r->out.find("late"), std::string::npos);
  // The started program was not ended: it still runs, and finishes when told to.
  EXPECT_TRUE(WaitForText(tick, seen + "t"));
  StopTicker(tick);
  EXPECT_TRUE(WaitForText(tick, "done"));
}

TEST(Process, KillTreeEndsProgramsItStarted) {
  sys::testing::ScratchDir dir;
  std::string tick = sys::path::Join(dir.dir, "tick");
  auto spec = fake({"spawn", "tick", tick, "120000"});
  spec.trackTree = true;
  auto p = sys::Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(WaitForText(tick, "t"));
  auto code = (*p)->Wait();  // the starter ends at once; its child keeps the tree alive
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE((*p)->KillTree());
  // Once the tree is gone the outputs close and the file stops growing.
  char buf[256];
  auto n = (*p)->Stdout().Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(WaitForTickerEnded(tick));
  StopTicker(tick);  // in case it was not ended
}

// Reads until the child has said it runs (Wine cannot end a process that is still starting).
void waitReady(sys::Process& p) {
  std::string got;
  char buf[64];
  while (got.find("ready\n") == std::string::npos) {
    auto n = p.Stdout().Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "the output closed before the child said \"ready\": " << got;
    got.append(buf, *n);
  }
}

TEST(Process, KillEndsOnlyTheProcessAndWaitUntilTimesOut) {
  auto p = sys::Process::Start(fake({"out", "ready", "sleep", "120000"}));
  ASSERT_TRUE(p) << p.error().message;
  waitReady(**p);
  auto w = (*p)->WaitUntil(Clock::now() + 50ms);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  ASSERT_TRUE((*p)->Kill());
  auto code = (*p)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE((*p)->Kill());  // ending an ended process is no error
}

TEST(Process, EndingRequestsLeaveAnEndedProcessAlone) {
  auto spec = fake({"out", "ready", "sleep", "120000"});
  spec.trackTree = true;
  spec.newProcessGroup = true;
  auto p = sys::Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message;
  waitReady(**p);
  (void)(*p)->AskToEnd();
#ifndef _WIN32
  auto asked = (*p)->WaitUntil(Clock::now() + kAmpleTime);
  ASSERT_TRUE(asked && *asked) << "the child did not end on SIGTERM";
  EXPECT_EQ(**asked, 128 + 15);
#endif
  // Wine's taskkill may end nothing: the forced one, then our own handle, end it for sure.
  (void)(*p)->ForceEndTree();
  if (auto w = (*p)->WaitUntil(Clock::now() + 2s); !w || !*w) {
    ASSERT_TRUE((*p)->KillTree());
  }
  ASSERT_TRUE((*p)->Wait());
  EXPECT_TRUE((*p)->AskToEnd());
  EXPECT_TRUE((*p)->ForceEndTree());
}

TEST(Process, SharedOutputLeavesOurPipesEmpty) {
  auto spec = fake({"out", "to our output", "exit", "4"});
  spec.shareOutput = true;
  auto p = sys::Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message;
  char buf[64];
  auto n = (*p)->Stdout().Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  auto code = (*p)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 4);
}

TEST(Process, CancelStopsABlockedRead) {
  auto p = sys::Process::Start(fake({"out", "ready", "sleep", "120000"}));
  ASSERT_TRUE(p) << p.error().message;
  waitReady(**p);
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

TEST(Process, StandardInputPipe) {
  sys::ProcessSpec spec = fake({"cat", "out", "end"});
  EXPECT_EQ((*sys::Process::Start(spec))->Stdin(), nullptr);  // the null device: cat ends at once
  spec.pipeStdin = true;
  auto p = sys::Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message;
  sys::Writer* in = (*p)->Stdin();
  ASSERT_NE(in, nullptr);
  std::string got;
  std::thread reader([&] {  // cat blocks on a full output pipe
    char buf[65536];
    for (;;) {
      auto n = (*p)->Stdout().Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      got.append(buf, *n);
    }
  });
  std::string big(300000, 'q');
  EXPECT_TRUE(in->Write("hello\n"));
  EXPECT_TRUE(in->Write(big, Clock::now() + kAmpleTime));
  in->Close();  // cat sees the end of its input
  in->Close();
  EXPECT_FALSE(in->Write("late"));
  reader.join();
  EXPECT_EQ(got, "hello\n" + big + "end\n");
  EXPECT_EQ((*p)->Wait().value_or(-1), 0);
}

TEST(Process, WritesFailWhenTheChildIsGoneOrStopsReading) {
  sys::ProcessSpec spec = fake({"exit", "0"});
  spec.pipeStdin = true;
  auto gone = sys::Process::Start(spec);
  ASSERT_TRUE(gone) << gone.error().message;
  ASSERT_TRUE((*gone)->Wait());
  auto w = (*gone)->Stdin()->Write(std::string(200000, 'x'), Clock::now() + kAmpleTime);
  ASSERT_FALSE(w);
  EXPECT_FALSE(zum::Is(w.error(), sys::kErrWriteTimeout)) << w.error().message;

  // A child that never reads: the pipe fills and the write ends at its deadline, or when
  // another thread closes the writer.
  spec = fake({"sleep", "120000"});
  spec.pipeStdin = true;
  auto stuck = sys::Process::Start(spec);
  ASSERT_TRUE(stuck) << stuck.error().message;
  w = (*stuck)->Stdin()->Write(std::string(4 << 20, 'x'), Clock::now() + 200ms);
  ASSERT_FALSE(w);
  EXPECT_TRUE(zum::Is(w.error(), sys::kErrWriteTimeout)) << w.error().message;
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*stuck)->Stdin()->Close();
  });
  w = (*stuck)->Stdin()->Write(std::string(4 << 20, 'x'));
  closer.join();
  ASSERT_FALSE(w);
  EXPECT_FALSE(zum::Is(w.error(), sys::kErrWriteTimeout)) << w.error().message;
  ASSERT_TRUE((*stuck)->Kill());
  ASSERT_TRUE((*stuck)->Wait());
}

TEST(Run, ConcurrentStartsDoNotShareOutputs) {
  // A quick command must not wait for a slow one started at the same moment: every quick
  // command finishes while all the slow ones still run (they run until they are ended).
  constexpr int kPairs = 4;
  std::vector<std::unique_ptr<sys::Process>> slow(kPairs);
  std::vector<std::optional<zum::Result<sys::RunResult>>> quick(kPairs);
  std::atomic<int> waiting{2 * kPairs};
  auto together = [&] {
    --waiting;
    while (waiting > 0) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&, i] {
      together();
      auto p = sys::Process::Start(fake({"out", "ready", "sleep", "120000"}));
      if (p) slow[i] = std::move(*p);
    });
    threads.emplace_back([&, i] {
      together();
      quick[i] = sys::Run(fake({"out", "quick"}), Clock::now() + 2 * kAmpleTime);
    });
  }
  for (auto& t : threads) t.join();
  for (auto& p : slow) {
    ASSERT_TRUE(p) << "a slow command did not start";
    auto w = p->WaitUntil(Clock::now());
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w) << "a slow command ended before the quick ones were answered";
  }
  for (auto& r : quick) {
    ASSERT_TRUE(r && *r) << "a quick command did not start";
    EXPECT_EQ((*r)->out, "quick\n");
    EXPECT_FALSE((*r)->deadlinePassed);
  }
  for (auto& p : slow) {
    waitReady(*p);
    EXPECT_TRUE(p->Kill());
    EXPECT_TRUE(p->Wait());
  }
}

// Programs start from many threads while others' programs end every way there is: run to their
// end, their tree killed, killed alone, their input closed. No start may fail (Wine used to fail
// one now and then with "Internal error" while others started and ended).
TEST(Process, StartsHoldWhileOtherProgramsEnd) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 12;
  std::mutex mu;
  std::vector<std::string> failures;
  auto failed = [&](std::string what) {
    std::lock_guard lk(mu);
    failures.push_back(std::move(what));
  };
  auto start = [&](sys::ProcessSpec spec) -> std::unique_ptr<sys::Process> {
    auto p = sys::Process::Start(spec);
    if (!p) failed(p.error().message);
    return p ? std::move(*p) : nullptr;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        switch ((t + r) % 4) {
          case 0: {  // runs to its end
            auto spec = fake({"out", "x", "exit", "3"});
            spec.trackTree = true;
            auto run = sys::Run(spec, Clock::now() + kAmpleTime);
            if (!run) failed(run.error().message);
            else if (run->exitCode != 3 || run->out != "x\n") failed("a quick program ended with " + std::to_string(run->exitCode));
            break;
          }
          case 1: {  // its tree is killed
            auto spec = fake({"spawn", "out", "ready", "sleep", "120000"});
            spec.trackTree = true;
            if (auto p = start(spec)) {
              waitReady(*p);
              EXPECT_TRUE(p->KillTree());
              EXPECT_TRUE(p->Wait());
            }
            break;
          }
          case 2: {  // killed alone
            if (auto p = start(fake({"out", "ready", "sleep", "120000"}))) {
              waitReady(*p);
              EXPECT_TRUE(p->Kill());
              EXPECT_TRUE(p->Wait());
            }
            break;
          }
          case 3: {  // its input closed
            auto spec = fake({"cat"});
            spec.pipeStdin = true;
            if (auto p = start(spec)) {
              EXPECT_TRUE(p->Stdin()->Write("ready\n", Clock::now() + kAmpleTime));
              p->Stdin()->Close();
              waitReady(*p);
              auto code = p->Wait();
              EXPECT_TRUE(code && *code == 0);
            }
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kThreads * kRounds
                                << " starts failed, the first: " << failures.front();
}

TEST(ShellPath, NamesTheInterpreter) {
#ifdef _WIN32
  // %ComSpec% when set, else the system folder's cmd.exe; never a PATH search or the current folder.
  sys::testing::EnvGuard comspec("ComSpec");
  ASSERT_TRUE(sys::Setenv("ComSpec", "D:\\tools\\cmd.exe"));
  EXPECT_EQ(sys::ShellPath(), "D:\\tools\\cmd.exe");
  ASSERT_TRUE(sys::Unsetenv("ComSpec"));
  std::string p = sys::ShellPath();
  std::string lower;
  for (char c : p) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  EXPECT_TRUE(lower.ends_with("\\system32\\cmd.exe")) << p;
  EXPECT_TRUE(sys::path::IsAbs(p)) << p;
#else
  EXPECT_EQ(sys::ShellPath(), "/bin/sh");
#endif
}

}  // namespace

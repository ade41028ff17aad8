/*
 * Runs the kept-bytes buffer on fixed inputs, and supervised processes on a real child program
 * that carries out a list of steps. Callbacks given in the options run on the supervisor's own
 * tasks and write to objects on the test's stack, so those objects are declared before the
 * supervisor and outlive it. Resetting the supervisor runs its destructor, which waits for those
 * tasks; the recorded events are compared only after that. Exit codes and event order then show
 * what happened.
 */
#include "pkg/sys/supervised.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pkg/sys/path.h"
#include "pkg/sys/testdata/procfake.h"
#include "pkg/sys/testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each string is one argument, and the child takes them in order: "exit", "3" is one step with its
// operand.
sys::ProcessSpec fake(std::vector<std::string> steps) {
  sys::ProcessSpec spec;
  spec.argv = {ProcfakePath()};
  spec.argv.insert(spec.argv.end(), steps.begin(), steps.end());
  return spec;
}

// Records what happened, in order, from any task.
struct Events {
  std::mutex mu;
  std::vector<std::string> seen;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(e));
  }
  // Hands out a copy made under the lock, since a callback may still be adding events.
  std::vector<std::string> Now() {
    std::lock_guard lk(mu);
    return seen;
  }
};

TEST(KeptBytes, KeepWholeCharactersAtTheCut) {
  // For example, "x" + han + "yz" is six bytes: the last four begin inside han, so its two
  // remaining bytes are dropped and "yz" is left. The last five begin exactly at han and keep it.
  const std::string han = "错";  // three bytes
  const struct {
    const char* name;
    size_t cap;
    bool first;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"the last bytes", 8, false, {"abc", "defghij"}, "cdefghij"},
      {"one write longer than the room", 8, false, {"abc", "0123456789"}, "23456789"},
      {"nothing cut", 8, false, {"a" + han}, "a" + han},
      {"a character split at the front is left out", 4, false, {"x" + han + "yz"}, "yz"},
      {"a whole character at the front stays", 5, false, {"x" + han + "yz"}, han + "yz"},
      {"the first bytes", 4, true, {"ab", "cdef"}, "abcd"},
      {"a character split at the end is left out", 5, true, {"abc" + han}, "abc"},
      {"a whole character at the end stays", 6, true, {"abc", han, "d"}, "abc" + han},
      {"no room", 0, false, {"abc"}, ""},
  };
  for (const auto& c : cases) {
    sys::KeptBytes kept(c.cap, c.first);
    for (const auto& w : c.writes) kept.Write(w);
    EXPECT_EQ(kept.String(), c.want) << c.name;
  }
}

TEST(Supervised, TheEndIsSeenOnceAfterBothOutputs) {
  Events events;
  std::string custom;
  sys::SupervisedOptions opts;
  opts.out_kept = 64;
  opts.read_err = [&](sys::Pipe& p) {
    char buf[64];
    // A failed read ends the loop through the result's own test, a read of zero bytes through the
    // break.
    while (auto n = p.Read(buf, sizeof buf)) {
      if (!*n) break;
      custom.append(buf, *n);
    }
    // Added before the reader returns, so it must come ahead of the end event, which waits for
    // both outputs.
    events.Add("err read");
  };
  opts.on_end = [&](const zum::Result<int64_t>& r) { events.Add("end " + std::to_string(r ? *r : -1)); };
  auto s = sys::Supervised::Start(fake({"out", "hello", "err", "world", "exit", "3"}), std::move(opts));
  ASSERT_TRUE(s) << s.error().message;
  auto code = (*s)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_TRUE((*s)->Ended());
  EXPECT_TRUE((*s)->WaitEnd(Clock::now()));
  // The exit alone does not mean that the last bytes were read; the kept text and custom are
  // complete only after this.
  ASSERT_TRUE((*s)->WaitOutputs(Clock::now() + 120s));
  EXPECT_EQ((*s)->OutKept(), "hello\n");
  EXPECT_EQ((*s)->ErrKept(), "") << "a stream with a reader of its own keeps nothing";
  EXPECT_EQ(custom, "world\n");
  s->reset();  // waits for the end's callback
  EXPECT_EQ(events.Now(), (std::vector<std::string>{"err read", "end 3"}));
}

// Waits until the process has said it runs: Wine cannot end a process that is still starting.
void waitReady(const sys::Supervised& s) {
  // Works only when out_kept has room for the word, as the poll looks at the kept bytes.
  for (auto end = Clock::now() + 120s; s.OutKept().find("ready") == std::string::npos && Clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(s.OutKept().find("ready"), std::string::npos);
}

TEST(Supervised, DestructionAsksThenEndsAChildThatIgnoresItsInput) {
  Events events;
  sys::SupervisedOptions opts;
  opts.out_kept = 64;
  opts.ask = [&](sys::Process& p) {
    events.Add("ask");
    p.Stdin()->Close();  // it does not read its input: asking ends nothing
  };
  opts.ask_grace = 200ms;
  opts.on_end = [&](const zum::Result<int64_t>& r) { events.Add("end " + std::to_string(r ? *r : -1)); };
  auto spec = fake({"out", "ready", "sleep", "120000"});
  // The ask callback closes this pipe, so the child has to be started with one.
  spec.pipeStdin = true;
  auto s = sys::Supervised::Start(spec, std::move(opts));
  ASSERT_TRUE(s) << s.error().message;
  waitReady(**s);
  EXPECT_FALSE((*s)->Ended());
  s->reset();
  EXPECT_EQ(events.Now(), (std::vector<std::string>{"ask", "end 1"}));
}

TEST(Supervised, AProgramItStartedHoldingTheOutputsDelaysTheEndOnlyByTheGrace) {
  sys::testing::ScratchDir dir;
  const std::string tick = sys::path::Join(dir.dir, "tick");
  Events events;
  sys::SupervisedOptions opts;
  opts.out_kept = 64;
  opts.output_grace = 100ms;
  opts.on_end = [&](const zum::Result<int64_t>& r) { events.Add("end " + std::to_string(r ? *r : -1)); };
  // The child starts a copy of itself with the steps after "spawn" and returns 0 at once, while
  // the copy ticks on with the same outputs.
  auto s = sys::Supervised::Start(fake({"out", "ready", "spawn", "tick", tick, "120000"}), std::move(opts));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE((*s)->Wait());
  ASSERT_TRUE(WaitForText(tick, "t"));
  EXPECT_FALSE((*s)->WaitOutputs(Clock::now() + 50ms)) << "the started program holds them";
  EXPECT_TRUE(events.Now().empty()) << "the end waits for the outputs";
  s->reset();
  EXPECT_EQ(events.Now(), (std::vector<std::string>{"end 0"}));
  // Only the process itself was supervised: what it started runs on.
  const std::string seen = ReadTestFile(tick);
  // The old contents plus one more "t" can only match if a line was appended after the supervisor
  // was gone.
  EXPECT_TRUE(WaitForText(tick, seen + "t"));
  StopTicker(tick);
  // "done" is the ticker's last write, so waiting for it keeps the scratch folder from being
  // removed under a running writer.
  EXPECT_TRUE(WaitForText(tick, "done"));
}

TEST(Supervised, StartFailuresLeaveNothingRunning) {
  auto missing = fake({});
  missing.argv = {sys::path::Join(sys::TempDir(), "zum-no-such-program.exe")};
  // The program itself exists here, so only the working folder can make the start fail.
  auto noDir = fake({"out", "x"});
  noDir.cwd = sys::path::Join(sys::TempDir(), "zum-no-such-folder-here");
  for (const auto& spec : {missing, noDir}) {
    bool ended = false;
    sys::SupervisedOptions opts;
    opts.on_end = [&](const zum::Result<int64_t>&) { ended = true; };
    auto s = sys::Supervised::Start(spec, std::move(opts));
    ASSERT_FALSE(s) << spec.argv[0];
    EXPECT_FALSE(s.error().message.empty());
    EXPECT_FALSE(ended);
  }
}

}  // namespace

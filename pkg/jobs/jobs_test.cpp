/*
 * Runs shell commands through the job pool and compares the states, exit codes and log pages it
 * reports. The commands come from a scripted helper, so a step list such as "out hello exit 3"
 * fixes the output and the exit code in advance. A job ends on its own time, so the usual path is
 * to start it, poll the pool's list until its state leaves "running", and only then compare its
 * log. Tests that need a small byte limit or a short time to live build their own pool; the others
 * take the fixture's, with the default limits.
 */
#include "pkg/jobs/jobs.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/sys/env.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testdata/procfake.h"
#include "pkg/sys/testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Finds a job by scanning the pool's list. An unknown id gives an empty JobInfo, whose State is
// "", so callers that compare the state see neither "running" nor "exited".
jobs::JobInfo infoOf(jobs::Pool& pool, const std::string& id) {
  for (auto& j : pool.List())
    if (j.JobID == id) return j;
  return {};
}

// Waits until the job no longer runs; a failure of the test when it still runs at the limit.
jobs::JobInfo waitDone(jobs::Pool& pool, const std::string& id, std::chrono::milliseconds limit = 120s) {
  // The steady clock keeps the limit right when the system time is changed during the wait.
  auto end = Clock::now() + limit;
  jobs::JobInfo info;
  while (Clock::now() < end) {
    info = infoOf(pool, id);
    // A job that is not in the list has an empty state and ends the wait too, so callers still
    // have to check the state or the log they expect.
    if (info.State != "running") return info;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "job " << id << " still runs after " << limit.count() << " ms";
  return info;
}

// Each test gets a new pool with the default limits: 20 jobs, 2000 lines and 2097152 bytes per
// log, 6 hours to live. Jobs of one test therefore don't count against the table of another.
class JobsTest : public ::testing::Test {
 protected:
  jobs::Pool pool{jobs::Options{}};

  std::string start(const std::string& steps, const std::string& cwd = "") {
    auto id = pool.Start(ProcfakeCommand(steps), cwd);
    // A failed start is recorded but does not stop the test, which goes on with an empty id.
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id ? *id : "";
  }
};

TEST_F(JobsTest, LifecycleOfAJob) {
  std::string cmd = ProcfakeCommand("out hello err world exit 3");
  auto id = pool.Start(cmd, "");
  ASSERT_TRUE(id) << id.error().message;
  auto info = waitDone(pool, *id);
  EXPECT_EQ(info.State, "exited");
  EXPECT_EQ(info.ExitCode, 3);
  EXPECT_EQ(info.Command, cmd);

  auto page = pool.Logs(*id, 0);
  ASSERT_TRUE(page);
  std::vector<std::string> lines = page->Lines;
  std::sort(lines.begin(), lines.end());  // the two streams interleave in arrival order
  EXPECT_EQ(lines, (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(page->NextOffset, 2);
  EXPECT_FALSE(page->Truncated);

  auto j = jobs::ToJSON(info);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The job was started with an empty folder, and "cwd" is then left out of the keys. The order is
  // compared as well, since the wire form fixes it.
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "command", "state", "exit_code", "started_at", "updated_at"}));
  auto pj = jobs::ToJSON(*page);
  keys.clear();
  for (auto& [k, v] : pj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "state", "exit_code", "started_at", "updated_at", "lines",
                                            "next_offset", "truncated"}));

  auto reaped = pool.Reap();
  // Reap takes the stopped job out at once, although its 6 hours have hardly begun. The pair is
  // one removed and none remaining, and the id is unknown from then on.
  EXPECT_EQ(reaped, std::make_pair(1, 0));
  auto gone = pool.Logs(*id, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "没有这个任务: " + *id);
}

TEST_F(JobsTest, CwdIsExpandedButReportedAsGiven) {
  sys::testing::ScratchDir dir;
  auto id = start("pwd", dir.dir);
  waitDone(pool, id);
  auto page = pool.Logs(id, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Lines.size(), 1u);
  // Only the last part of the path is looked for, so the test does not depend on how the program
  // spells the folders above it.
  EXPECT_NE(page->Lines[0].find(sys::path::Base(dir.dir)), std::string::npos) << page->Lines[0];
  EXPECT_EQ(jobs::ToJSON(infoOf(pool, id))["cwd"], dir.dir);

  auto home = start("pwd", "~");
  waitDone(pool, home);
  page = pool.Logs(home, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Lines.size(), 1u);
  EXPECT_NE(page->Lines[0], dir.dir);
  EXPECT_EQ(infoOf(pool, home).Cwd, "~");
}

TEST_F(JobsTest, MissingCwdFailsAndLeavesNoJob) {
  auto id = pool.Start(ProcfakeCommand("out x"), sys::path::Join(sys::TempDir(), "zum-no-such-dir"));
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message.find("zum-no-such-dir"), std::string::npos) << id.error().message;
  EXPECT_TRUE(pool.List().empty());
}

// Offsets count lines since the start of the job, not positions in what is kept. Of 2500 lines the
// newest 2000 stay, l501 to l2500. An offset of 0, -7 or 500 thus begins at l501, 2400 leaves the
// 100 lines from l2401 on, and 2500 or more gives an empty page.
TEST_F(JobsTest, LogKeepsTheNewestLinesAndPagesByOffset) {
  auto id = start("lines 2500 l");
  waitDone(pool, id);
  struct Case {
    int64_t offset;
    size_t count;
    std::string first;
  } cases[] = {
      {0, 2000, "l501"}, {-7, 2000, "l501"}, {500, 2000, "l501"}, {2400, 100, "l2401"}, {2500, 0, ""}, {9000, 0, ""},
  };
  for (const auto& c : cases) {
    auto page = pool.Logs(id, c.offset);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Lines.size(), c.count) << c.offset;
    if (c.count) {
      EXPECT_EQ(page->Lines.front(), c.first) << c.offset;
      EXPECT_EQ(page->Lines.back(), "l2500");
    }
    // The next offset is the same for every page, even for one asked for at 9000: it tells how
    // many lines were logged, not where the page ended.
    EXPECT_EQ(page->NextOffset, 2500);
    EXPECT_TRUE(page->Truncated);
  }
}

TEST(Jobs, ByteLimitDropsOldLines) {
  jobs::Pool pool(jobs::Options{.MaxJobs = 20, .LogLines = 2000, .LogBytes = 30, .TTL = std::chrono::hours(6)});
  auto id = pool.Start(ProcfakeCommand("lines 12 ab"), "");  // "ab1".."ab12": 4 or 5 bytes each with the +1
  ASSERT_TRUE(id);
  waitDone(pool, *id);
  auto page = pool.Logs(*id, 0);
  ASSERT_TRUE(page);
  // Counted from the newest line, ab12 to ab10 take 5 bytes each and ab9 to ab7 take 4 each, 27 in
  // all. With ab6 it would be 31, over the limit of 30.
  EXPECT_EQ(page->Lines, (std::vector<std::string>{"ab7", "ab8", "ab9", "ab10", "ab11", "ab12"}));
  EXPECT_EQ(page->NextOffset, 12);
  EXPECT_TRUE(page->Truncated);
}

TEST_F(JobsTest, LineSplitting) {
  struct Case {
    std::string steps;
    std::vector<std::string> want;
  } cases[] = {
      {"emptylines 5 out a emptylines 2", {"a"}},
      {"hex 610d0a0d0a620a63", {"a", "b", "c"}},  // CRLF ends a line; the last needs no line feed
      {"hex 61200d620a", {"a \rb"}},              // a lone CR stays
  };
  for (const auto& c : cases) {
    auto id = start(c.steps);
    waitDone(pool, id);
    auto page = pool.Logs(id, 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Lines, c.want) << c.steps;
    // Empty lines are neither kept nor counted, so the offset equals the number of lines in the
    // page.
    EXPECT_EQ(page->NextOffset, static_cast<int64_t>(c.want.size()));
  }
}

TEST_F(JobsTest, OverlongLinesAreCut) {
  const std::string marker = "…[超长行已截断]";
  struct Case {
    std::string steps;
    std::string want;  // the kept text before the marker, or the whole line when not cut
    bool cut;
  } cases[] = {
      {"bigline 2000000 x", std::string(1048576, 'x'), true},
      // 3-byte characters: the cut keeps whole characters only.
      {"bigline 1500000 \xE4\xB8\xAD", [] {
         // The limit is not a multiple of 3: 349525 characters make 1048575 bytes, and the one
         // byte left cannot hold another.
         std::string s;
         while (s.size() + 3 <= 1048576) s += "\xE4\xB8\xAD";
         return s;
       }(), true},
      {"bigline 1048576 y", std::string(1048576, 'y'), false},
  };
  for (const auto& c : cases) {
    auto id = start(c.steps + " out after");
    waitDone(pool, id);
    auto page = pool.Logs(id, 0);
    ASSERT_TRUE(page);
    // Two lines in all: the part of a long line beyond the cut is dropped and does not turn up as
    // a line of its own, and the next line is read normally.
    ASSERT_EQ(page->Lines.size(), 2u) << c.steps;
    EXPECT_EQ(page->Lines[0].size(), c.want.size() + (c.cut ? marker.size() : 0)) << c.steps;
    // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of text.
    EXPECT_TRUE(page->Lines[0] == (c.cut ? c.want + marker : c.want)) << c.steps;
    EXPECT_EQ(page->Lines[1], "after");
  }
}

TEST_F(JobsTest, KillEndsTheWholeTree) {
  sys::testing::ScratchDir dir;
  std::string tick = sys::path::Join(dir.dir, "tick");
  auto id = start("spawn tick " + tick + " 120000");
  // Text in the file proves that the spawned program itself is running, so the kill below has a
  // tree to end.
  ASSERT_TRUE(WaitForText(tick, "t"));
  // The shell has ended, but the program it started holds the output: still running.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(infoOf(pool, id).State, "running");

  ASSERT_TRUE(pool.Kill(id));
  // Read right after Kill without waiting: the state must already be "killed" when Kill returns.
  auto info = infoOf(pool, id);
  EXPECT_EQ(info.State, "killed");
  EXPECT_EQ(info.ExitCode, -9);
  EXPECT_TRUE(WaitForTickerEnded(tick));
  StopTicker(tick);  // in case it was not ended

  // The waiter's later end does not change a killed job; killing again is no error.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(infoOf(pool, id).State, "killed");
  EXPECT_TRUE(pool.Kill(id));

  auto exited = start("exit 0");
  waitDone(pool, exited);
  // Killing a job that ended by itself succeeds and leaves its state and exit code as they were.
  EXPECT_TRUE(pool.Kill(exited));
  EXPECT_EQ(infoOf(pool, exited).State, "exited");
  EXPECT_EQ(infoOf(pool, exited).ExitCode, 0);

  auto missing = pool.Kill("job-1-999");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "没有这个任务: job-1-999");
}

TEST_F(JobsTest, TableLimitCountsFinishedJobsUntilReaped) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(start("exit 0"));
  for (const auto& id : ids) waitDone(pool, id);
  // None of the 20 jobs runs any more, yet the next start is refused, because stopped jobs hold
  // their places until they are removed.
  auto refused = pool.Start(ProcfakeCommand("exit 0"), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "后台任务已达上限 20，请先 job-kill 或等 TTL 回收");
  EXPECT_EQ(pool.Reap(), std::make_pair(20, 0));
  auto again = pool.Start(ProcfakeCommand("exit 0"), "");
  ASSERT_TRUE(again);
  waitDone(pool, *again);
}

TEST_F(JobsTest, IdsCountUpAndListFollowsTheStartOrder) {
  auto a = start("exit 0");
  auto b = start("exit 0");
  // "job-<seconds>-<counter>"
  auto parts = [](const std::string& id) {
    // In "job-12-3" the last dash is at 6. The first non-digit from position 4 on must be that
    // same dash, which leaves "12" as the seconds and "3" as the counter.
    size_t dash = id.rfind('-');
    EXPECT_TRUE(id.starts_with("job-") && dash > 4) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789", 4), dash) << id;
    return std::make_pair(std::stoll(id.substr(4, dash - 4)), std::stoll(id.substr(dash + 1)));
  };
  auto [secA, seqA] = parts(a);
  auto [secB, seqB] = parts(b);
  // Both starts may fall into the same second, so only the counter has to grow.
  EXPECT_LE(secA, secB);
  EXPECT_EQ(seqB, seqA + 1);
  auto list = pool.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].JobID, a);
  EXPECT_EQ(list[1].JobID, b);
  waitDone(pool, a);
  waitDone(pool, b);
}

TEST(Jobs, SweepRemovesStoppedJobsAfterTheirTTL) {
  // The TTL is short enough to wait out, while the other limits stay at their defaults.
  jobs::Pool pool(jobs::Options{.MaxJobs = 20, .LogLines = 2000, .LogBytes = 2097152, .TTL = 100ms});
  auto done = pool.Start(ProcfakeCommand("exit 0"), "");
  auto running = pool.Start(ProcfakeCommand("out ready sleep 120000"), "");
  ASSERT_TRUE(done && running);
  waitDone(pool, *done);
  // Ended below only once it runs: Wine cannot end a process that is still starting.
  auto said = [&] {
    auto page = pool.Logs(*running, 0);
    return page && !page->Lines.empty();
  };
  for (auto end = Clock::now() + 120s; !said() && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  auto page = pool.Logs(*running, 0);
  ASSERT_TRUE(page && !page->Lines.empty()) << "the running job never said \"ready\"";
  ASSERT_EQ(page->Lines[0], "ready") << "state " << page->State << ", exit code " << page->ExitCode;
  std::this_thread::sleep_for(150ms);  // longer than the TTL: the ended job is due
  auto fresh = pool.Start(ProcfakeCommand("exit 0"), "");
  ASSERT_TRUE(fresh);
  std::vector<std::string> ids;
  for (auto& j : pool.List()) ids.push_back(j.JobID);
  // The running job was started before the removed one's TTL ran out and still stays: only stopped
  // jobs grow old. The list keeps the start order after the removal.
  EXPECT_EQ(ids, (std::vector<std::string>{*running, *fresh}));
  EXPECT_TRUE(pool.Kill(*running));
  waitDone(pool, *fresh);
}

}  // namespace

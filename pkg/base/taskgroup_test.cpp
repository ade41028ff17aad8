/*
 * Exercises TaskGroup with real threads. Contexts serve as gates that hold tasks at a known point,
 * so counts can be checked while the tasks surely run, and as signals that something has ended.
 * Objects that tasks capture by reference are declared before the group: locals are destroyed in
 * reverse order, so the group has waited for its tasks before those objects go.
 */
#include "pkg/base/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <vector>

#include "pkg/base/cancel.h"

namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, WaitReturnsOnceEveryTaskHasEnded) {
  zum::Context gate;
  std::atomic<int> ended{0};
  zum::TaskGroup g;
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(g.Spawn([&] {
      gate.Wait();
      ++ended;
    }));
  }
  // No task can finish before the gate opens, so the count is exact however the threads are
  // scheduled.
  EXPECT_EQ(g.Running(), 4u);
  gate.Cancel();
  g.Wait();
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, TheOwnersDestructorWaitsForTasksStartedByTasks) {
  std::atomic<bool> inner{false};
  {
    zum::TaskGroup g;
    ASSERT_TRUE(g.Spawn([&] {
      // The pause gives the test time to reach the group's destructor, so that the inner task is
      // started while the destructor already waits. The outer task still counts as running when it
      // adds the inner one, so the group never looks finished in between.
      std::this_thread::sleep_for(20ms);
      (void)g.Spawn([&] {
        std::this_thread::sleep_for(20ms);
        inner = true;
      });
    }));
  }
  EXPECT_TRUE(inner);
}

TEST(TaskGroup, AThrowingTaskEndsAlone) {
  zum::TaskGroup g;
  std::atomic<bool> other{false};
  // Out of a plain std::thread this exception would terminate the program; the worker loop catches
  // it instead.
  ASSERT_TRUE(g.Spawn([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(g.Spawn([&] { other = true; }));
  g.Wait();
  EXPECT_TRUE(other);
}

TEST(TaskGroup, NoThreadToGiveIsAnError) {
  // Throws from inside Spawn, which catches it and removes the entry it had just added. If that
  // entry stayed, the Wait() below would never return.
  zum::TaskGroup g([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  bool ran = false;
  auto st = g.Spawn([&] { ran = true; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("start task: ")) << st.error().message;
  g.Wait();
  EXPECT_FALSE(ran);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, CapturesAreReleasedBeforeTheTaskCountsAsEnded) {
  struct Probe {
    std::atomic<bool>* gone;
    ~Probe() { *gone = true; }
  };
  std::atomic<bool> gone{false};
  zum::TaskGroup g;
  auto probe = std::make_shared<Probe>(Probe{&gone});
  ASSERT_TRUE(g.Spawn([probe] {}));
  probe.reset();
  g.Wait();
  EXPECT_TRUE(gone);
}

// An owner whose last reference a task of its own held: its destructor runs on that task and
// must not wait for it.
TEST(TaskGroup, AnOwnerGoneOnItsOwnTaskDoesNotWaitForThatTask) {
  struct Owner {
    zum::Context destroyed;  // a copy shares the state: the test's own outlives the owner
    zum::TaskGroup tasks;
    // Runs on the task's own thread, so Wait() has to skip that thread; the signal is given only
    // once Wait() has returned.
    ~Owner() {
      tasks.Wait();
      destroyed.Cancel();
    }
  };
  zum::Context destroyed, release;
  auto owner = std::make_shared<Owner>();
  owner->destroyed = destroyed;
  ASSERT_TRUE(owner->tasks.Spawn([keep = owner, release] { release.Wait(); }));
  // Dropped while the task is still held at the gate, which leaves the task's copy as the last
  // reference. The owner is therefore destroyed on the worker thread, when the finished task's
  // captures are released.
  owner.reset();
  release.Cancel();
  // Sleep answers false when the context is cancelled before the time is up, so a destructor that
  // hangs fails the test after ten seconds.
  EXPECT_FALSE(destroyed.Sleep(10s)) << "the owner's destructor never returned";
}

TEST(TaskGroup, ManyShortTasksAreJoinedAsTheyEnd) {
  zum::TaskGroup g;
  std::atomic<int> ran{0};
  // Every Spawn also joins the threads that have ended by then, so they do not pile up until
  // Wait().
  for (int i = 0; i < 500; i++) ASSERT_TRUE(g.Spawn([&] { ++ran; }));
  g.Wait();
  EXPECT_EQ(ran, 500);
}

// Counts the threads a group makes.
struct CountingStarter {
  // Shared, so that the copies of the starter held by the group add to the counter the test reads.
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  zum::TaskGroup::Starter starter() const {
    return [made = made](std::function<void()> body) {
      ++*made;
      return std::thread(std::move(body));
    };
  }
};

TEST(TaskGroup, KeptThreadsRunTheNextTasks) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keepIdle;
    int threads;  // made for three tasks one after another
  };
  for (auto c : {Case{"kept", 1h, 1}, Case{"not kept", 0ms, 3}}) {
    CountingStarter cs;
    zum::TaskGroup g(cs.starter(), c.keepIdle);
    std::vector<std::thread::id> ran(3);
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(g.Spawn([&ran, i] { ran[i] = std::this_thread::get_id(); })) << c.name;
      // A kept thread is marked idle before Wait() can return, so the next Spawn is sure to find
      // it.
      g.Wait();
      EXPECT_EQ(g.Running(), 0u) << c.name;
    }
    EXPECT_EQ(*cs.made, c.threads) << c.name;
    // Ids are compared only for the kept thread: the system may reuse the id of a joined one, so
    // different ids cannot be demanded in the other case.
    if (c.threads == 1) {
      EXPECT_EQ(ran[0], ran[1]);
      EXPECT_EQ(ran[1], ran[2]);
    }
  }
}

TEST(TaskGroup, TasksAtTheSameTimeGetThreadsOfTheirOwn) {
  CountingStarter cs;
  zum::Context gate;  // before the group: the tasks still leave Wait() while the group ends
  std::atomic<int> started{0};
  zum::TaskGroup g(cs.starter(), 1h);
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(g.Spawn([&] {
        ++started;
        gate.Wait();
      }));
    }
    // All three wait at the gate together: none waits for another's thread.
    while (started < 3 * (round + 1)) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(g.Running(), 3u);
    if (round == 0) {
      gate.Cancel();
      g.Wait();
      // The tasks hold the gate by reference, so it may be replaced only after Wait() has seen
      // them all end.
      gate = zum::Context();
    }
  }
  EXPECT_EQ(*cs.made, 3);  // the second round ran on the kept threads
  // Without this the group's destructor would wait forever for the three tasks still at the gate.
  gate.Cancel();
}

TEST(TaskGroup, AKeptThreadReleasesCapturesAndSurvivesAThrowingTask) {
  struct Probe {
    std::atomic<bool>* gone;
    ~Probe() { *gone = true; }
  };
  std::atomic<bool> gone{false}, after{false};
  zum::TaskGroup g({}, 1h);
  ASSERT_TRUE(g.Spawn([] { throw std::runtime_error("boom"); }));
  g.Wait();
  auto probe = std::make_shared<Probe>(Probe{&gone});
  ASSERT_TRUE(g.Spawn([probe] {}));
  probe.reset();
  g.Wait();
  EXPECT_TRUE(gone);
  // Shows that the group still takes and runs work after one task threw and another ended
  // normally.
  ASSERT_TRUE(g.Spawn([&] { after = true; }));
  g.Wait();
  EXPECT_TRUE(after);
}

TEST(TaskGroup, IdleThreadsEndWhenTheirTimeIsUpOrTheOwnerGoes) {
  for (auto keepIdle : {1ms, std::chrono::milliseconds(1h)}) {
    // Cancelled as the group's only thread returns.
    auto ended = std::make_shared<zum::Context>();
    // The wrapper signals after body() returns, which tells the end of the thread itself from the
    // end of its task; Wait() reports only the latter.
    auto g = std::make_unique<zum::TaskGroup>(
        [ended](std::function<void()> body) {
          return std::thread([body = std::move(body), ended] {
            body();
            ended->Cancel();
          });
        },
        keepIdle);
    ASSERT_TRUE(g->Spawn([] {}));
    g->Wait();
    // An hour-long keep ends only with the owner, at once.
    if (keepIdle > 1s) {
      EXPECT_TRUE(ended->Sleep(50ms)) << "an idle thread ended before its time";
      // The destructor wakes the idle thread and joins it, so the signal has been given by the
      // time this returns.
      g.reset();
    }
    EXPECT_FALSE(ended->Sleep(10s)) << "the idle thread never ended";
  }
}

}  // namespace

#include "pkg/base/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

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
  ASSERT_TRUE(g.Spawn([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(g.Spawn([&] { other = true; }));
  g.Wait();
  EXPECT_TRUE(other);
}

TEST(TaskGroup, NoThreadToGiveIsAnError) {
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
    ~Owner() {
      tasks.Wait();
      destroyed.Cancel();
    }
  };
  zum::Context destroyed, release;
  auto owner = std::make_shared<Owner>();
  owner->destroyed = destroyed;
  ASSERT_TRUE(owner->tasks.Spawn([keep = owner, release] { release.Wait(); }));
  owner.reset();
  release.Cancel();
  EXPECT_FALSE(destroyed.Sleep(10s)) << "the owner's destructor never returned";
}

TEST(TaskGroup, ManyShortTasksAreJoinedAsTheyEnd) {
  zum::TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 500; i++) ASSERT_TRUE(g.Spawn([&] { ++ran; }));
  g.Wait();
  EXPECT_EQ(ran, 500);
}

}  // namespace

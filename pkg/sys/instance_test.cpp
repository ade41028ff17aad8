/*
 * Exercises the instance lock within one process, then the JSON form of a launch without any lock.
 * The first test takes a lock, makes two later launches under the same id and waits until the
 * callback has stored both. It then releases the lock and checks that the id can be taken again.
 */
#include "pkg/sys/instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

namespace {

std::string uniqueId() {
  std::random_device rd;
  return "zum-instance-test-" + std::to_string(rd()) + std::to_string(rd());
}

TEST(Instance, LaterLaunchHandsItsArgumentsToTheFirst) {
  const std::string id = uniqueId();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sys::SecondLaunch> got;
  auto first = sys::AcquireInstance(id, {"--autostart"}, [&](sys::SecondLaunch l) {
    // The callback runs on a thread of the lock, so got is touched only under mu until both
    // launches are in.
    std::lock_guard lk(mu);
    got.push_back(std::move(l));
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_NE(*first, nullptr);

  const std::vector<std::string> args = {"zum://connect?base=h&code=c", "--wechat-inbox", "带空格 的参数"};
  auto second = sys::AcquireInstance(id, args, [](sys::SecondLaunch) { ADD_FAILURE() << "second instance got a launch"; });
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, nullptr);
  auto third = sys::AcquireInstance(id, {}, nullptr);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, nullptr);

  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return got.size() == 2; }))
      << "the first instance heard of " << got.size() << " of the 2 later launches";
  // Launches are expected in the order they were made, so got[0] holds the arguments of second.
  EXPECT_EQ(got[0].args, args);
  EXPECT_FALSE(got[0].cwd.empty());
  EXPECT_TRUE(got[1].args.empty());
  lk.unlock();

  first->reset();  // released: the next launch is the first again
  auto again = sys::AcquireInstance(id, {}, nullptr);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(*again, nullptr);
}

TEST(Instance, LaunchMessageRoundTrip) {
  // An empty argument and valid multi-byte UTF-8 must both survive unchanged.
  sys::SecondLaunch l{{"a", "", "zum://x?code=1", "\xe4\xb8\xad"}, "C:\\dir"};
  auto back = sys::DecodeLaunch(sys::EncodeLaunch(l));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, l.args);
  EXPECT_EQ(back->cwd, l.cwd);
  EXPECT_FALSE(sys::DecodeLaunch("not json"));
  // This is valid JSON, but a string does not convert to a vector, so the type error must end as a
  // failed Result.
  EXPECT_FALSE(sys::DecodeLaunch(R"({"args":"x"})"));
}

}  // namespace

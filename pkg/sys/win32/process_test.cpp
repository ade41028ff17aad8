#include "pkg/sys/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "pkg/sys/testdata/procfake.h"
#include "pkg/sys/testing.h"

namespace {

// Wine starts a Linux program without a process handle and leaves stale stack contents where
// the thread handle belongs: the handle of the previous child's thread, whose slot a handle of
// ours may hold by now.
TEST(Process, LinuxProgramUnderWineIsAnErrorAndClosesNoHandleOfOurs) {
  if (!sys::testing::UnderWine()) GTEST_SKIP() << "only Wine starts Linux programs";
  {
    sys::ProcessSpec spec;
    spec.argv = {ProcfakePath(), "exit", "0"};
    auto p = sys::Process::Start(spec);
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE((*p)->Wait());
  }
  // Handles made meanwhile take the freed slots, the old thread handle's among them.
  std::vector<HANDLE> ours;
  for (int i = 0; i < 64; ++i) ours.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));

  sys::ProcessSpec spec;
  spec.argv = {"Z:\\bin\\true"};
  auto p = sys::Process::Start(spec);
  ASSERT_FALSE(p) << "a program without a process handle cannot be waited for";
  EXPECT_EQ(p.error().message, "start Z:\\bin\\true: no process handle to wait for");

  int closed = 0;
  for (HANDLE h : ours) {
    if (WaitForSingleObject(h, 0) == WAIT_FAILED) ++closed;
    CloseHandle(h);
  }
  EXPECT_EQ(closed, 0) << "starting the Linux program closed handles of ours";
}

}  // namespace

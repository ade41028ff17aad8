/*
 * Drives the capture thread from start to join with a scripted capturer, and checks the stop
 * channel on its own. A fixture test starts the thread through Spawn, waits on the shared
 * first-frame size to learn that capture works or has ended, and stops it with Send or by dropping
 * the sender. Checks of the final logs, selections and exit codes come after Join, because the
 * thread may still write to them before that.
 */
#include "glimcast/src/lib/capture.h"

#include <gtest/gtest.h>

#include "glimcast/src/lib/fakes.h"

namespace glimcast {
namespace {

using namespace std::chrono_literals;

// The thread writes through these members, so handles belong in test bodies: a local handle is
// joined before the fixture is destroyed.
struct CaptureFixture : ::testing::Test {
  fakes::CallLog calls;
  fakes::Collector logs, err;
  std::shared_ptr<fakes::CapturerRecord> rec = std::make_shared<fakes::CapturerRecord>();
  std::atomic<int> exit_code{0};
  std::shared_ptr<FirstFrameSize> first = std::make_shared<FirstFrameSize>();
  std::shared_ptr<VideoSourceSlot> slot = std::make_shared<VideoSourceSlot>();

  CaptureHandles Spawn(const CaptureRequest& req, const fakes::CapturerScript& script) {
    CaptureEnv env{fakes::FakeFactory(script, rec, &calls), fakes::TestLogger(logs), err.Writer(),
                   [this](int c) { exit_code = c; }, 1ms};
    auto h = SpawnCaptureThread(req, first, slot, env);
    // Fatal ASSERT macros need a function returning void, so a failed start is thrown instead.
    if (!h) throw std::runtime_error(h.error().message);
    return std::move(*h);
  }
  std::vector<uint64_t> Selected() {
    std::lock_guard lk(rec->mu);
    return rec->selected;
  }
  bool Started() {
    std::lock_guard lk(rec->mu);
    return rec->started;
  }
};

// Serves window tests too, since the kind comes from the request. An empty frame list makes the
// capturer report errors only.
fakes::CapturerScript screens(std::vector<CaptureSource> sources, std::vector<FrameSize> frames = {{64, 48}}) {
  fakes::CapturerScript s;
  s.sources = std::move(sources);
  s.frames = std::move(frames);
  return s;
}

TEST_F(CaptureFixture, WithoutIdTheFirstSourceIsChosenEvenUntitled) {
  CaptureHandles h = Spawn({true, SourceType::Screen, std::nullopt}, screens({{3, "", 0}, {4, "B", 1}}));
  auto size = first->Wait(60s);
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, (FrameSize{64, 48}));
  ASSERT_TRUE(h.stop.Send());
  EXPECT_EQ(h.thread.Join(), std::nullopt);
  EXPECT_EQ(Selected(), std::vector<uint64_t>{3});
  // The thread has ended, so the record can be read without its lock.
  ASSERT_EQ(rec->created.size(), 1u);
  EXPECT_TRUE(rec->created[0].include_cursor);
  const std::string text = logs.Text();
  EXPECT_NE(text.find("info Found 2 sources\n"), std::string::npos) << text;
  EXPECT_NE(text.find("info Capture thread received terminate message\ninfo Capture loop exiting\n"),
            std::string::npos)
      << text;
  // The capturer must be gone by the time Join returns, with no call after its destruction.
  EXPECT_EQ(calls.Get().back(), "capturer destroyed");
  EXPECT_EQ(exit_code, 0);
}

TEST_F(CaptureFixture, AnExistingWindowIsPinned) {
  // The wanted window is second in the list, so falling back to the first source would select 7
  // and fail the test.
  auto s = screens({{7, "Other", -1}, {66052, "Editor", -1}});
  CaptureHandles h = Spawn({false, SourceType::Window, 66052}, s);
  ASSERT_TRUE(first->Wait(60s));
  h.stop.Send();
  h.thread.Join();
  EXPECT_EQ(Selected(), std::vector<uint64_t>{66052});
  EXPECT_NE(logs.Text().find("info 定点采集源 66052（Editor）\n"), std::string::npos) << logs.Text();
}

TEST_F(CaptureFixture, AMissingWindowEndsTheProgramWithTwo) {
  CaptureHandles h = Spawn({false, SourceType::Window, 42}, screens({{7, "Other", -1}}));
  // Returns as soon as the thread marks its end; the error kind tells this from a timeout.
  const auto size = first->Wait(60s);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind, kCaptureEndedKind);
  h.thread.Join();
  EXPECT_EQ(err.Text(), "glimcast: source 42 不存在（窗口可能已关闭）\n");
  EXPECT_EQ(exit_code, 2);
  EXPECT_EQ(h.thread.ExitRequested(), 2);
  // The window check comes before Start, so no capture may have begun.
  EXPECT_FALSE(Started());
  EXPECT_FALSE(h.stop.Send());  // the receiving end is gone
}

TEST_F(CaptureFixture, AMissingScreenCapturesWithoutSelection) {
  CaptureHandles h = Spawn({false, SourceType::Screen, 42}, screens({{0, "\\\\.\\DISPLAY1", 0}}));
  ASSERT_TRUE(first->Wait(60s));
  h.stop.Send();
  h.thread.Join();
  EXPECT_TRUE(Selected().empty());
  EXPECT_TRUE(Started());
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(exit_code, 0);
  EXPECT_NE(logs.Text().find("info 屏幕源 42 不在定点清单（macOS 预编译采集器不列 displays），走系统选窗器\n"),
            std::string::npos);
}

TEST_F(CaptureFixture, NoCapturerIsASetUpFailure) {
  fakes::CapturerScript s;
  s.no_capturer = true;
  CaptureHandles h = Spawn({false, SourceType::Screen, std::nullopt}, s);
  EXPECT_FALSE(first->Wait(60s));
  // Join gives the trimmed message, while the error output keeps its newline.
  EXPECT_EQ(h.thread.Join(), "glimcast: Failed to create desktop capturer");
  EXPECT_EQ(err.Text(), "glimcast: Failed to create desktop capturer\n");
  EXPECT_EQ(exit_code, 101);
}

TEST_F(CaptureFixture, AResizeChangesTheBufferButNotTheFirstSize) {
  CaptureHandles h = Spawn({false, SourceType::Window, std::nullopt},
                           screens({{9, "W", -1}}, {{640, 480}, {1921, 3}}));
  ASSERT_TRUE(first->Wait(60s));
  auto source = std::make_shared<fakes::FakeVideoSource>();
  slot->Fill(source);
  // Two frames are needed: the first one delivered may still be 640x480 if Fill came just in time,
  // but the script repeats 1921x3 from its second frame on.
  ASSERT_TRUE(source->WaitFrames(2, 60s));
  h.stop.Send();
  h.thread.Join();
  EXPECT_EQ(first->Get(), (FrameSize{640, 480}));
  const auto last = source->Last();
  EXPECT_EQ(last.width, 1921);
  EXPECT_EQ(last.height, 3);
  EXPECT_EQ(last.stride_y, 1921);
  // An odd width rounds up for the chroma planes: (1921 + 1) / 2 = 961.
  EXPECT_EQ(last.stride_u, 961);
  EXPECT_EQ(last.stride_v, 961);
  EXPECT_EQ(last.rotation, 0);
  EXPECT_EQ(last.timestamp_us, 0);
}

TEST_F(CaptureFixture, CaptureErrorsAreOnlyLogged) {
  auto s = screens({{1, "S", 0}});
  // Errors do not set the first size, so the wait below succeeds on the third capture request,
  // which also shows that a permanent error does not stop the loop.
  s.errors_first = {CaptureError::Temporary, CaptureError::Permanent};
  CaptureHandles h = Spawn({false, SourceType::Screen, std::nullopt}, s);
  ASSERT_TRUE(first->Wait(60s));
  h.stop.Send();
  h.thread.Join();
  EXPECT_NE(logs.Text().find("debug Error temporary\ndebug Error permanent\n"), std::string::npos) << logs.Text();
}

TEST_F(CaptureFixture, TheWaitForAFirstFrameIsBounded) {
  CaptureHandles h = Spawn({false, SourceType::Screen, std::nullopt}, screens({{1, "S", 0}}, {}));
  const auto size = first->Wait(30ms);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().message, "no frame was captured within 30ms");
  // The thread is still running here, so the error must not carry the kind that means it ended.
  EXPECT_NE(size.error().kind, kCaptureEndedKind);
  h.stop.Send();
  h.thread.Join();
}

TEST_F(CaptureFixture, DroppingTheSenderEndsTheLoopQuietly) {
  CaptureHandles h = Spawn({false, SourceType::Screen, std::nullopt}, screens({{1, "S", 0}}));
  ASSERT_TRUE(first->Wait(60s));
  { CaptureStop::Sender gone = std::move(h.stop); }
  // The sender died in the inner scope, leaving h.stop without state, so the loop sees a
  // disconnect and no message.
  EXPECT_EQ(h.thread.Join(), std::nullopt);
  EXPECT_EQ(logs.Text().find("terminate message"), std::string::npos);
  EXPECT_NE(logs.Text().find("info Capture loop exiting\n"), std::string::npos);
}

TEST_F(CaptureFixture, AFailureInsideTheThreadIsReportedAtJoin) {
  auto s = screens({{1, "S", 0}});
  // The first request delivers its frame and then throws, so both a size and a failure exist.
  s.throw_after_capture = 1;
  CaptureHandles h = Spawn({false, SourceType::Screen, std::nullopt}, s);
  ASSERT_TRUE(first->Wait(60s));  // the size was set before the failure
  EXPECT_EQ(h.thread.Join(), "capturer broke");
  // An exception sets the failure text but does not go through the exit function, so the code
  // stays 0.
  EXPECT_EQ(h.thread.ExitRequested(), 0);
}

TEST(CaptureStopChannel, MessagesQueueAndDisconnectIsSeen) {
  auto [tx, rx] = CaptureStop::Make();
  EXPECT_EQ(rx.Wait(1ms), CaptureStop::Receiver::Recv::Timeout);
  EXPECT_TRUE(tx.Send());
  EXPECT_TRUE(tx.Send());
  EXPECT_EQ(rx.Wait(0ms), CaptureStop::Receiver::Recv::Message);
  EXPECT_EQ(rx.Wait(0ms), CaptureStop::Receiver::Recv::Message);
  { CaptureStop::Sender gone = std::move(tx); }
  // Returns at once despite the long limit, because the sender is gone and both messages were
  // taken.
  EXPECT_EQ(rx.Wait(60s), CaptureStop::Receiver::Recv::Disconnected);
}

}  // namespace
}  // namespace glimcast

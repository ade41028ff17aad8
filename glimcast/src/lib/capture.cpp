/*
 * Runs screen or window capture on its own thread and passes frames from the capturer to a video
 * source. SpawnCaptureThread makes the stop channel and starts captureThreadMain, which picks a
 * source and then requests a frame whenever a wait on that channel times out. Frames come back
 * through FrameHandOff, which records the first size, converts to I420 and delivers into the slot.
 * A stop message or a vanished sender ends the loop. Failure text and exit code reach the joining
 * side through a shared, locked Outcome.
 */
#include "glimcast/src/lib/capture.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <exception>

#include "glimcast/src/lib/i420.h"
#include "glimcast/src/lib/texts.h"
#include "pkg/base/text.h"

namespace glimcast {

bool FirstFrameSize::Set(FrameSize size) {
  {
    std::lock_guard lk(mu_);
    // FrameHandOff calls this for each usable frame, so later sizes are refused here, also after a
    // resize.
    if (size_) return false;
    size_ = size;
  }
  cv_.notify_all();
  return true;
}

void FirstFrameSize::MarkEnded() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

std::optional<FrameSize> FirstFrameSize::Get() const {
  std::lock_guard lk(mu_);
  return size_;
}

zum::Result<FrameSize> FirstFrameSize::Wait(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return size_ || ended_; });
  // The size is tested before the end flag: a thread that delivered a frame and then failed has
  // set both, and the waiter still gets the size.
  if (size_) return *size_;
  if (ended_) return zum::Fail(texts::kCaptureEndedEarly, kCaptureEndedKind);
  return zum::Fail(fmt::format(fmt::runtime(texts::kNoFirstFrame), text::FormatDuration(limit)));
}

void VideoSourceSlot::Fill(std::shared_ptr<VideoSource> source) {
  std::lock_guard lk(mu_);
  source_ = std::move(source);
}

bool VideoSourceSlot::Deliver(const VideoFrame& frame) {
  std::lock_guard lk(mu_);
  // A frame that arrives before Fill is dropped, not queued.
  if (!source_) return false;
  // The lock is held during the call, so Fill waits until the frame is handed over. The source
  // must not call back into this slot, as the mutex is not recursive.
  source_->CaptureFrame(frame);
  return true;
}

std::pair<CaptureStop::Sender, CaptureStop::Receiver> CaptureStop::Make() {
  auto s = std::make_shared<State>();
  return {Sender(s), Receiver(s)};
}

CaptureStop::Sender::~Sender() {
  // A moved-from sender holds no state, and its destruction must not close the channel for the one
  // that took over.
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    s_->sender_alive = false;
  }
  s_->cv.notify_all();
}

bool CaptureStop::Sender::Send() {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->receiver_alive) return false;
    ++s_->pending;
  }
  s_->cv.notify_all();
  return true;
}

CaptureStop::Receiver::~Receiver() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  // No wake-up is needed: Send does not wait, it just reads this flag under the lock.
  s_->receiver_alive = false;
}

CaptureStop::Receiver::Recv CaptureStop::Receiver::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(s_->mu);
  s_->cv.wait_for(lk, limit, [&] { return s_->pending > 0 || !s_->sender_alive; });
  // Queued messages come before the disconnect: after two sends and a dropped sender, three calls
  // return Message, Message, Disconnected.
  if (s_->pending > 0) {
    --s_->pending;
    return Recv::Message;
  }
  return s_->sender_alive ? Recv::Timeout : Recv::Disconnected;
}

CaptureThread::~CaptureThread() {
  // A handle dropped without Join must not end the process through std::terminate; the
  // thread stops on its own once the stop channel's sender is gone.
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> CaptureThread::Join() {
  // Joining first makes the outcome final. A second call skips the join and returns the same text.
  if (thread_.joinable()) thread_.join();
  if (!outcome_) return std::nullopt;
  std::lock_guard lk(outcome_->mu);
  return outcome_->failure;
}

int CaptureThread::ExitRequested() const {
  // This does not join, so 0 may also mean that the thread has not asked for an exit yet.
  if (!outcome_) return 0;
  std::lock_guard lk(outcome_->mu);
  return outcome_->exit_code;
}

namespace {

// The capturer's callback: records the first size, converts, hands the frame on.
class FrameHandOff {
 public:
  FrameHandOff(FirstFrameSize& first, VideoSourceSlot& slot, spdlog::logger& log)
      : first_(first), slot_(slot), log_(log), buffer_(1, 1) {}

  void operator()(const CaptureResult& result) {
    if (!result) {
      log_.debug(result.error() == CaptureError::Temporary ? texts::kErrorTemporary : texts::kErrorPermanent);
      return;
    }
    const CapturedFrame& f = *result;
    // Such a frame must be dropped before Set, or an empty size would stay as the first size for
    // good.
    if (f.width == 0 || f.height == 0 || !f.data) return;
    first_.Set(FrameSize{f.width, f.height});
    if (buffer_.width() != f.width || buffer_.height() != f.height) buffer_ = I420Buffer(f.width, f.height);
    ArgbToI420(f.data, f.stride, buffer_.data_y(), buffer_.stride_y(), buffer_.data_u(), buffer_.stride_u(),
               buffer_.data_v(), buffer_.stride_v(), static_cast<int>(f.width), static_cast<int>(f.height));
    // The source gets a pointer to this object's buffer, which the next frame overwrites or
    // replaces.
    slot_.Deliver(VideoFrame{0, 0, &buffer_});
  }

 private:
  FirstFrameSize& first_;
  VideoSourceSlot& slot_;
  spdlog::logger& log_;
  I420Buffer buffer_;
};

// Ends the program from this thread; returns only where the exit function returns (tests).
void exitProgram(const CaptureEnv& env, CaptureThread::Outcome& outcome, int code, std::string_view message) {
  env.err(message);
  {
    // The outcome is stored before the exit call, so it is in place when that call returns and the
    // thread winds down. Trimming removes the newline that the error output needs.
    std::lock_guard lk(outcome.mu);
    outcome.exit_code = code;
    outcome.failure = std::string(text::Trim(message));
  }
  env.exit(code);
}

// The receiver is taken by value and dies with this call, before MarkEnded; a waiter released by
// the end then finds Send returning false.
void captureThreadMain(const CaptureRequest& req, CaptureStop::Receiver stop, FirstFrameSize& first,
                       VideoSourceSlot& slot, const CaptureEnv& env, CaptureThread::Outcome& outcome) {
  spdlog::logger& log = *env.log;
  // Declared before the capturer, so it is destroyed after it and the capturer's callback does not
  // outlive its target.
  FrameHandOff handOff(first, slot, log);
  std::unique_ptr<DesktopCapturer> capturer = env.factory(CapturerOptions{req.kind, req.capture_cursor});
  if (!capturer) {
    exitProgram(env, outcome, 101, fmt::format("glimcast: {}\n", texts::kNoCapturer));
    return;
  }

  std::optional<uint64_t> chosen;
  const std::vector<CaptureSource> sources = capturer->GetSourceList();
  if (req.source_id) {
    const CaptureSource* found = nullptr;
    for (const CaptureSource& s : sources) {
      if (s.id == *req.source_id) {
        found = &s;
        break;
      }
    }
    if (found) {
      log.info(fmt::runtime(texts::kPinnedSource), found->id, found->title);
      // A missing window is fatal because a capturer without a selection captures nothing for
      // windows. For screens its default is the whole desktop, so capture goes on with nothing
      // chosen.
      chosen = found->id;
    } else if (req.kind == SourceType::Window) {
      exitProgram(env, outcome, 2, fmt::format(fmt::runtime(texts::kWindowMissing), *req.source_id));
      return;
    } else {
      log.info(fmt::runtime(texts::kScreenNotListed), *req.source_id);
    }
  } else {
    log.info(fmt::runtime(texts::kFoundSources), sources.size());
    if (!sources.empty()) chosen = sources.front().id;
  }

  if (chosen) capturer->SelectSource(*chosen);
  capturer->Start([&handOff](const CaptureResult& r) { handOff(r); });

  for (;;) {
    // The stop wait also paces the capture, and capture time adds to it: a 16 ms interval and 10
    // ms of work give a frame about every 26 ms.
    const auto got = stop.Wait(env.interval);
    if (got == CaptureStop::Receiver::Recv::Timeout) {
      capturer->CaptureFrame();
      continue;
    }
    if (got == CaptureStop::Receiver::Recv::Message) log.info(texts::kTerminate);
    break;
  }
  log.info(texts::kLoopExiting);
}

}  // namespace

zum::Result<CaptureHandles> SpawnCaptureThread(const CaptureRequest& request, std::shared_ptr<FirstFrameSize> first,
                                               std::shared_ptr<VideoSourceSlot> slot, CaptureEnv env) {
  auto [sender, receiver] = CaptureStop::Make();
  CaptureThread handle;
  handle.outcome_ = std::make_shared<CaptureThread::Outcome>();
  try {
    handle.thread_ = std::thread([request, first, slot, env = std::move(env), outcome = handle.outcome_,
                                  receiver = std::move(receiver)]() mutable {
      // An exception that left the thread function would end the process through std::terminate,
      // so it is turned into a failure text for Join.
      try {
        captureThreadMain(request, std::move(receiver), *first, *slot, env, *outcome);
      } catch (const std::exception& e) {
        std::lock_guard lk(outcome->mu);
        outcome->failure = e.what();
      } catch (...) {
        std::lock_guard lk(outcome->mu);
        outcome->failure = "unknown failure";
      }
      // Comes after the outcome is written, so a waiter woken by the end can already read the
      // failure and the exit code.
      first->MarkEnded();
    });
  } catch (const std::exception& e) {
    return zum::Fail(fmt::format("{}: {}", texts::kThreadStartFailed, e.what()));
  }
  return CaptureHandles{std::move(handle), std::move(sender)};
}

}  // namespace glimcast

#pragma once
// The capture thread and what it shares with the room session: the size of the first frame,
// the video source the frames go to, and a stop channel.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "glimcast/src/lib/args.h"
#include "glimcast/src/lib/capturer.h"
#include "glimcast/src/lib/room.h"
#include "pkg/base/error.h"

namespace spdlog {
class logger;
}

namespace glimcast {

// Writes text to standard error (or standard output) as is.
using WriteFn = std::function<void(std::string_view)>;
// Ends the whole program at once with the code. The program's never returns; a test's
// records the code and returns, and the caller then winds down on its own.
using ExitFn = std::function<void(int code)>;

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The kind of the error FirstFrameSize::Wait returns when the capture thread ended first.
inline constexpr const char* kCaptureEndedKind = "capture-ended";

// Set once, by the first frame; also marked when the capture thread ends, so nobody waits
// for a frame that cannot come.
class FirstFrameSize {
 public:
  // True when this call set the size; a size once set never changes.
  bool Set(FrameSize size);
  void MarkEnded();
  std::optional<FrameSize> Get() const;
  // The size, or an error when the thread ended first or `limit` passed.
  zum::Result<FrameSize> Wait(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<FrameSize> size_;
  bool ended_ = false;
};

// Filled once by the session; every converted frame goes to the source it holds.
class VideoSourceSlot {
 public:
  void Fill(std::shared_ptr<VideoSource> source);
  // Hands the frame over under the slot's lock; false while the slot is empty.
  bool Deliver(const VideoFrame& frame);

 private:
  std::mutex mu_;
  std::shared_ptr<VideoSource> source_;
};

// An unbounded channel of empty messages from the session to the capture thread.
class CaptureStop {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> Make();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t pending = 0;
    bool sender_alive = true;
    bool receiver_alive = true;
  };
};

class CaptureStop::Sender {
 public:
  explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Sender(Sender&&) = default;
  Sender& operator=(Sender&&) = default;
  ~Sender();
  // False when the receiving end is gone.
  bool Send();

 private:
  std::shared_ptr<State> s_;
};

class CaptureStop::Receiver {
 public:
  enum class Recv { Message, Timeout, Disconnected };
  explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) = default;
  Receiver& operator=(Receiver&&) = default;
  ~Receiver();
  Recv Wait(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<State> s_;
};

// What the capture thread takes from the program.
struct CaptureEnv {
  CapturerFactory factory;
  std::shared_ptr<spdlog::logger> log;
  WriteFn err;
  ExitFn exit;
  std::chrono::milliseconds interval{16};  // idle wait between capture requests
};

struct CaptureRequest {
  bool capture_cursor = false;
  SourceType kind = SourceType::Screen;
  std::optional<uint64_t> source_id;
};

struct CaptureHandles;

// The join handle of the capture thread.
class CaptureThread {
 public:
  CaptureThread() = default;
  CaptureThread(CaptureThread&&) = default;
  CaptureThread& operator=(CaptureThread&&) = default;
  ~CaptureThread();

  // Blocks until the thread has ended; the description of the failure that ended it, if any.
  std::optional<std::string> Join();
  // The exit code the thread asked for (its exit function returned, as in tests); 0 if none.
  int ExitRequested() const;

  // Written by the thread as it ends.
  struct Outcome {
    std::mutex mu;
    std::optional<std::string> failure;
    int exit_code = 0;
  };

 private:
  friend zum::Result<CaptureHandles> SpawnCaptureThread(const CaptureRequest&, std::shared_ptr<FirstFrameSize>,
                                                        std::shared_ptr<VideoSourceSlot>, CaptureEnv);
  std::thread thread_;
  std::shared_ptr<Outcome> outcome_;
};

// The thread's handle and the sending end of its stop channel. The sender is declared last so
// that it goes first: a dropped handle then sees the channel closed and its join ends.
struct CaptureHandles {
  CaptureThread thread;
  CaptureStop::Sender stop;
};

// Starts the capture thread: it chooses the source, captures a frame whenever the stop
// channel stays quiet for one interval, converts it to I420 and hands it to the slot's source.
zum::Result<CaptureHandles> SpawnCaptureThread(const CaptureRequest& request, std::shared_ptr<FirstFrameSize> first,
                                               std::shared_ptr<VideoSourceSlot> slot, CaptureEnv env);

}  // namespace glimcast

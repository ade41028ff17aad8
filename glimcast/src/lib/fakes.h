/*
 * Plays prepared scripts to the code under test and records what it did. On the capture side,
 * FakeFactory makes a FakeCapturer that sends scripted errors and then frames through the
 * callback, noting its calls in a shared CapturerRecord. On the room side, FakeClient makes a
 * FakeRoom whose subscription walks through the steps, moving FakeClock on idle ones and holding
 * back until FakeVideoSource has seen enough frames where a step asks for it. The room objects
 * keep references, so the script, clock, log and client must outlive them.
 */
#pragma once
// Test doubles: a scriptable desktop capturer and a scriptable meeting room, both writing
// what is done to them into one shared call log, so tests can check the order of steps.
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "glimcast/src/lib/capture.h"
#include "glimcast/src/lib/capturer.h"
#include "glimcast/src/lib/logging.h"
#include "glimcast/src/lib/room.h"
#include "glimcast/src/lib/session.h"

namespace glimcast::fakes {

class CallLog {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(s));
  }
  // Returns a copy, so callers can scan it without the lock while other threads add entries. Has
  // and Index rely on this: holding the mutex while calling Get would deadlock.
  std::vector<std::string> Get() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  bool Has(const std::string& s) const {
    for (const auto& e : Get())
      if (e == s) return true;
    return false;
  }
  // Position of the first entry equal to s, or -1.
  int Index(const std::string& s) const {
    // One copy serves the whole search. Entries are only appended, so a position found here stays
    // right and two positions can be compared for order.
    const auto all = Get();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == s) return static_cast<int>(i);
    return -1;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Collects written text (standard error, log lines) from any thread.
class Collector {
 public:
  WriteFn Writer() {
    // The function keeps a pointer to this collector, which must outlive the loggers and threads
    // that write through it.
    return [this](std::string_view s) {
      std::lock_guard lk(mu_);
      text_ += s;
    };
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Contains(std::string_view s) const { return Text().find(s) != std::string::npos; }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A logger at debug level whose lines are "<level> <message>".
inline std::shared_ptr<spdlog::logger> TestLogger(Collector& c) {
  // The lookup answers "debug" whatever it is asked, so debug lines are collected too. Tests match
  // the resulting text, such as "info Found 2 sources".
  return MakeLogger([](std::string_view) { return std::optional<std::string>("debug"); }, c.Writer(), "%l %v");
}

// The factory and the capturers it makes hold copies, so changing a script after FakeFactory has
// taken it has no effect.
struct CapturerScript {
  std::vector<CaptureSource> sources;
  // The factory still records the options and logs "capturer created" before it returns null.
  bool no_capturer = false;
  // Sizes of the frames delivered in turn; the last one repeats. Empty: only errors.
  std::vector<FrameSize> frames;
  std::vector<CaptureError> errors_first;  // delivered before any frame
  int throw_after_capture = 0;             // the n-th capture request (1-based) throws after delivering; 0 never
};

// Shared between test and capturer, so it can still be read after the capture thread has destroyed
// the capturer. While that thread runs, the fields need the lock.
struct CapturerRecord {
  std::mutex mu;
  std::vector<CapturerOptions> created;
  std::vector<uint64_t> selected;
  bool started = false;
  int captures = 0;
};

class FakeCapturer : public DesktopCapturer {
 public:
  FakeCapturer(CapturerScript script, std::shared_ptr<CapturerRecord> rec, CallLog* log)
      : script_(std::move(script)), rec_(std::move(rec)), log_(log) {}
  ~FakeCapturer() override {
    if (log_) log_->Add("capturer destroyed");
  }
  std::vector<CaptureSource> GetSourceList() override { return script_.sources; }
  bool SelectSource(uint64_t id) override {
    std::lock_guard lk(rec_->mu);
    rec_->selected.push_back(id);
    return true;
  }
  void Start(FrameCallback cb) override {
    // Must happen before the first CaptureFrame, since calling an empty std::function throws.
    cb_ = std::move(cb);
    std::lock_guard lk(rec_->mu);
    rec_->started = true;
  }
  void CaptureFrame() override {
    int n;
    {
      std::lock_guard lk(rec_->mu);
      // The lock covers just the count. Delivery runs without it, so a test can read the record
      // while a frame is converted and handed on.
      n = ++rec_->captures;
    }
    deliver();
    // Error deliveries count as requests too: with two entries in errors_first and a value of 3,
    // the first frame is delivered and then this throws.
    if (script_.throw_after_capture && n >= script_.throw_after_capture) throw std::runtime_error("capturer broke");
  }

 private:
  // Sends one result per request: first the scripted errors in order, then the frames.
  void deliver() {
    if (errors_sent_ < script_.errors_first.size()) {
      cb_(std::unexpected(script_.errors_first[errors_sent_++]));
      return;
    }
    if (script_.frames.empty()) {
      cb_(std::unexpected(CaptureError::Temporary));
      return;
    }
    // The index stops at the last entry: with two sizes, requests use 0, 1, 1 and so on.
    const FrameSize sz = script_.frames[std::min(next_frame_, script_.frames.size() - 1)];
    ++next_frame_;
    // The padding makes the stride differ from four times the width, so the receiver has to use
    // it. A 64x48 frame has a stride of 268 and takes 12864 bytes.
    const int stride = static_cast<int>(sz.width) * 4 + 12;  // rows padded, as capturers do
    pixels_.assign(static_cast<size_t>(stride) * sz.height, 0x80);
    // The pixels belong to this object and are refilled for the next frame, so the callback must
    // use them before then.
    cb_(CapturedFrame{sz.width, sz.height, stride, pixels_.data()});
  }

  CapturerScript script_;
  std::shared_ptr<CapturerRecord> rec_;
  CallLog* log_;
  FrameCallback cb_;
  size_t errors_sent_ = 0;
  size_t next_frame_ = 0;
  std::vector<uint8_t> pixels_;
};

// The script and record are captured by value, but the log is a plain pointer: it may be null, and
// otherwise must outlive the capturers, which write to it on destruction.
inline CapturerFactory FakeFactory(CapturerScript script, std::shared_ptr<CapturerRecord> rec, CallLog* log) {
  return [script, rec, log](const CapturerOptions& o) -> std::unique_ptr<DesktopCapturer> {
    {
      std::lock_guard lk(rec->mu);
      rec->created.push_back(o);
    }
    if (log) log->Add("capturer created");
    if (script.no_capturer) return nullptr;
    return std::make_unique<FakeCapturer>(script, rec, log);
  };
}

// Monotonic time that moves only when the fake room's idle ticks move it.
class FakeClock {
 public:
  // Reads the stored milliseconds as a time point. Real time does not enter, so a test of long
  // waits runs at once and gives the same result each time.
  Clock::time_point Now() const { return Clock::time_point(std::chrono::milliseconds(ms_.load())); }
  void Advance(std::chrono::milliseconds d) { ms_ += d.count(); }

 private:
  std::atomic<int64_t> ms_{1'000'000};
};

class FakeVideoSource : public VideoSource {
 public:
  void CaptureFrame(const VideoFrame& f) override {
    {
      std::lock_guard lk(mu_);
      ++frames_;
      // Copies the numbers and not the buffer pointer, because the capture thread reuses its
      // buffer for the next frame.
      last_ = Seen{static_cast<int>(f.buffer->width()), static_cast<int>(f.buffer->height()), f.buffer->stride_y(),
                   f.buffer->stride_u(), f.buffer->stride_v(), f.rotation, f.timestamp_us};
    }
    cv_.notify_all();
  }
  struct Seen {
    // Rotation and timestamp start at -1, so a record that was not filled differs from a delivered
    // frame, where capture sends 0 for both.
    int width = 0, height = 0, stride_y = 0, stride_u = 0, stride_v = 0, rotation = -1;
    int64_t timestamp_us = -1;
  };
  // Counts frames since the source was made, not since the call: with five already seen, waiting
  // for two returns at once.
  bool WaitFrames(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return frames_ >= n; });
  }
  int Frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }
  Seen Last() const {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int frames_ = 0;
  Seen last_;
};

// One entry of a room script. The event matters just for Kind::Event and the count for
// Kind::WaitFrames; a default step is idle.
struct Step {
  enum class Kind { Event, Idle, Close, WaitFrames };
  Kind kind = Kind::Idle;
  RoomEvent event;
  int frames = 0;

  static Step Idle() { return Step{}; }
  static Step Close() { return Step{Kind::Close, {}, 0}; }
  static Step Frames(int n) { return Step{Kind::WaitFrames, {}, n}; }
  static Step Joined(std::string id) { return Step{Kind::Event, {RoomEvent::Kind::ParticipantConnected, id, {}, {}}, 0}; }
  static Step Left(std::string id) { return Step{Kind::Event, {RoomEvent::Kind::ParticipantDisconnected, id, {}, {}}, 0}; }
  static Step Data(std::string payload, std::string topic = "") {
    return Step{Kind::Event, {RoomEvent::Kind::DataReceived, "alice", std::move(payload), std::move(topic)}, 0};
  }
  static Step Disconnected() { return Step{Kind::Event, {RoomEvent::Kind::Disconnected, {}, {}, {}}, 0}; }
  static Step Other() { return Step{Kind::Event, {RoomEvent::Kind::Other, {}, {}, {}}, 0}; }
};

struct RoomScript {
  std::string name = "weekly-sync";
  std::vector<std::string> present;
  std::vector<Step> steps;
  std::optional<std::string> connect_error;
  std::optional<std::string> publish_error;
};

class FakeRoom;

// Plays the script; a finished script reports the end of the stream.
class FakeSubscription : public EventSubscription {
 public:
  FakeSubscription(std::vector<Step> steps, FakeClock& clock, std::shared_ptr<FakeVideoSource>& source,
                   std::atomic<int>& waits)
      : steps_(std::move(steps)), clock_(clock), source_(source), waits_(waits) {}
  Wait Next(std::chrono::milliseconds limit, RoomEvent& out) override {
    ++waits_;
    while (next_ < steps_.size()) {
      // The position moves on before the step is played, so a step that returns or throws is not
      // repeated.
      const Step& s = steps_[next_++];
      switch (s.kind) {
        case Step::Kind::Idle:
          // An idle step moves the clock by the full limit and reports a timeout without sleeping.
          clock_.Advance(limit);
          return Wait::Timeout;
        case Step::Kind::Close:
          return Wait::Closed;
        case Step::Kind::Event:
          out = s.event;
          return Wait::Event;
        case Step::Kind::WaitFrames:
          // source_ refers to the client's pointer, so a source created after subscribing is seen
          // here. Reaching this step before any source exists throws at once.
          if (!source_ || !source_->WaitFrames(s.frames, std::chrono::seconds(60)))
            throw std::runtime_error("the frames did not arrive within 60 s");
          // Leaves the switch, not the loop: the same call goes on to the next step, so Frames(2)
          // followed by Close() blocks for two frames and then returns Closed.
          break;
      }
    }
    return Wait::Closed;
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  FakeClock& clock_;
  std::shared_ptr<FakeVideoSource>& source_;
  std::atomic<int>& waits_;
};

class FakeRoom : public Room {
 public:
  FakeRoom(const RoomScript& script, FakeClock& clock, CallLog& log, std::shared_ptr<FakeVideoSource>& source,
           std::atomic<int>& waits)
      : script_(script), clock_(clock), log_(log), source_(source), waits_(waits) {}
  std::string Name() const override { return script_.name; }
  std::vector<std::string> RemoteParticipants() const override {
    log_.Add("participants");
    return script_.present;
  }
  std::unique_ptr<EventSubscription> Subscribe() override {
    log_.Add("subscribe");
    // Each subscription gets its own copy of the steps and starts at the first one.
    return std::make_unique<FakeSubscription>(script_.steps, clock_, source_, waits_);
  }
  zum::Result<std::shared_ptr<VideoSource>> CreateVideoSource(uint32_t w, uint32_t h, bool screencast) override {
    log_.Add(fmt::format("video source {}x{}{}", w, h, screencast ? " screencast" : ""));
    // Assigns through the reference into the client's source member, which is how the subscription
    // and the test reach the same object.
    source_ = std::make_shared<FakeVideoSource>();
    return source_;
  }
  zum::Status PublishTrack(const LocalVideoTrack& t, const PublishOptions& o) override {
    const bool vp9 = o.video_codec == VideoCodec::VP9, screen = o.source == TrackSource::ScreenShare;
    // The suffix about the source compares pointers, so it appears when the track carries the very
    // source this room made last.
    log_.Add(fmt::format("publish {}{}{}{}", t.name, vp9 ? " VP9" : "", screen ? " screen-share" : "",
                         t.source == source_ ? " on the source" : ""));
    // Checked after logging, so a failed publish still shows in the call log.
    if (script_.publish_error) return zum::Fail(*script_.publish_error);
    return {};
  }
  void Close() override { log_.Add("close"); }

 private:
  const RoomScript& script_;
  FakeClock& clock_;
  CallLog& log_;
  std::shared_ptr<FakeVideoSource>& source_;
  std::atomic<int>& waits_;
};

// Owns the source pointer and the wait counter that its rooms and their subscriptions refer to, so
// it must outlive them.
class FakeClient : public RoomClient {
 public:
  FakeClient(RoomScript& script, FakeClock& clock, CallLog& log) : script_(script), clock_(clock), log_(log) {}
  zum::Result<std::unique_ptr<Room>> Connect(const std::string& url, const std::string& token) override {
    log_.Add(fmt::format("connect {} {}", url, token));
    // The attempt is already logged, and no room is made on this path.
    if (script_.connect_error) return zum::Fail(*script_.connect_error);
    return std::make_unique<FakeRoom>(script_, clock_, log_, source, waits);
  }
  std::shared_ptr<FakeVideoSource> source;
  std::atomic<int> waits{0};  // event waits made by the session

 private:
  RoomScript& script_;
  FakeClock& clock_;
  CallLog& log_;
};

}  // namespace glimcast::fakes

#pragma once
// The console facade: "[local] " lines on standard output, events for subscribers, and the
// process-wide connection state, round-trip times, counters and transfer table.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// Event levels.
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kError = "error";

struct Event {
  std::chrono::system_clock::time_point time;
  std::string level;
  std::string msg;
};

// One transfer of the table (at most kMaxTransfers, oldest dropped first).
struct Progress {
  std::string id;
  std::string label;
  std::string dir;  // "down" for file-stream responses
  int64_t cur = 0;
  int64_t total = 0;
  bool done = false;
  bool err = false;
  std::chrono::system_clock::time_point update;
};
inline constexpr size_t kMaxTransfers = 8;
inline constexpr size_t kMaxRTTSamples = 30;

// Unless muted, writes "[local] " + text + "\n" to standard output; then emits text at "info".
void PlainLine(std::string text);
template <class... Args>
void Plainf(fmt::format_string<Args...> format, Args&&... args) {
  PlainLine(fmt::format(format, std::forward<Args>(args)...));
}

// Stamps the time and offers the event to every subscriber without blocking: a full queue
// loses its oldest event to make room.
void EmitText(std::string_view level, std::string text);
template <class... Args>
void Emit(std::string_view level, fmt::format_string<Args...> format, Args&&... args) {
  EmitText(level, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Logf(std::string_view level, fmt::format_string<Args...> format, Args&&... args) {
  EmitText(level, fmt::format(format, std::forward<Args>(args)...));
}

// The tunnel's connection state and the session state; the facade keeps their texts.
enum class Tunnel { kConnecting, kReconnecting, kConnected, kLoggedOut };
enum class Session { kUnconfirmed, kConnected };
// kConnected also emits "隧道已连接" at "ok".
void SetTunnelState(Tunnel state);
void SetSessionState(Session state);
// The texts of the states last set; empty before the first.
std::string TunnelState();
std::string SessionState();

// Round-trip time of the heartbeat: the last value, when it was taken, and the last 30 samples.
void SetRTT(int64_t ms);
int64_t LastRTT();
std::chrono::system_clock::time_point LastRTTTime();
std::vector<int64_t> RTTSamples();

// Finds or creates the transfer's record and updates it; a finished transfer emits
// "传输完成: <label>" at "ok", a failed one "传输失败: <label>" at "error".
void ProgressUpdate(std::string_view id, std::string_view label, std::string_view dir, int64_t cur, int64_t total,
                    bool done, bool failed);
std::vector<Progress> Transfers();

// The confirmation hook: asks the person a question within a time limit; true = yes.
using ConfirmHook = std::function<bool(std::string_view question, std::chrono::milliseconds limit)>;
void SetConfirmHook(ConfirmHook hook);
struct ConfirmAnswer {
  bool handled = false;  // false: no hook installed
  bool accepted = false;
};
ConfirmAnswer RequestConfirm(std::string_view question, std::chrono::milliseconds limit);

void AddBytesUp(int64_t n);
void AddBytesDown(int64_t n);
void AddReconnect();
int64_t BytesUp();
int64_t BytesDown();
int64_t Reconnects();

// Stops the console lines (events still go out).
void SetMuted(bool muted);

class Subscription {
 public:
  virtual ~Subscription() = default;
  // The next event, waiting at most timeout.
  virtual std::optional<Event> Next(std::chrono::milliseconds timeout) = 0;
};
std::shared_ptr<Subscription> Subscribe(size_t capacity = 64);
void Unsubscribe(const std::shared_ptr<Subscription>& sub);

// Where console lines go: the bytes of each whole line, "[local] " and line feed included.
// An empty sink means standard output. Returns the sink it replaces. For tests.
using OutputSink = std::function<void(std::string_view line)>;
OutputSink SetOutputSink(OutputSink sink);

}  // namespace ui

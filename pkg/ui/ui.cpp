/*
 * Keeps one process-wide state behind free functions that several threads may call. PlainLine
 * writes a console line and passes its text on to EmitText, which stamps an event and hands it to
 * the subscribers' queues; tunnel and transfer updates emit through the same path. State texts and
 * counters are atomics, while samples, transfers, subscribers, the confirmation hook and the sink
 * have a mutex each. Events are offered and the confirmation hook is called after those mutexes
 * are released; the sink runs under its own.
 */
#include "pkg/ui/ui.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "pkg/ui/texts.h"

namespace ui {
namespace {

std::string_view text(Tunnel s) {
  switch (s) {
    case Tunnel::kConnecting: return texts::kTunnelConnecting;
    case Tunnel::kReconnecting: return texts::kTunnelReconnecting;
    case Tunnel::kConnected: return texts::kTunnelConnected;
    case Tunnel::kLoggedOut: return texts::kTunnelLoggedOut;
  }
  // Reached only by a value outside the enumerators; the state text then becomes empty.
  return {};
}

std::string_view text(Session s) {
  switch (s) {
    case Session::kUnconfirmed: return texts::kSessionUnconfirmed;
    case Session::kConnected: return texts::kSessionConnected;
  }
  return {};
}

class Queue final : public Subscription {
 public:
  // A capacity of 0 becomes 1, since Offer would otherwise call pop_front on an empty deque.
  explicit Queue(size_t capacity) : capacity_(std::max<size_t>(1, capacity)) {}

  std::optional<Event> Next(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(mu_);
    // The predicate is tested before waiting, so a zero timeout still returns a queued event, and
    // a spurious wakeup does not end the wait.
    if (!cv_.wait_for(lk, timeout, [&] { return !events_.empty(); })) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  void Offer(const Event& e) {
    {
      std::lock_guard lk(mu_);
      if (events_.size() >= capacity_) events_.pop_front();
      events_.push_back(e);
    }
    // Notifies after unlocking, so the woken reader does not run straight into a held mutex.
    cv_.notify_one();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
};

struct State {
  // Each text is an immutable string swapped as a whole, so readers need no mutex. Starting from
  // an empty string keeps the pointer non-null for the getters, which dereference it unchecked.
  std::atomic<std::shared_ptr<const std::string>> tunnel{std::make_shared<const std::string>()};
  std::atomic<std::shared_ptr<const std::string>> session{std::make_shared<const std::string>()};

  std::atomic<int64_t> rtt{0};
  std::atomic<int64_t> rtt_at{0};  // system clock ticks
  std::mutex samples_mu;
  std::deque<int64_t> samples;

  std::atomic<int64_t> bytes_up{0};
  std::atomic<int64_t> bytes_down{0};
  std::atomic<int64_t> reconnects{0};

  std::mutex transfers_mu;
  std::vector<Progress> transfers;  // creation order

  std::mutex subs_mu;
  std::vector<std::shared_ptr<Queue>> subs;

  std::atomic<bool> muted{false};

  std::mutex hook_mu;
  ConfirmHook confirm;

  std::mutex out_mu;
  OutputSink sink;
};

State& state() {
  static State* s = new State;  // never destroyed: tasks may still print while the process exits
  return *s;
}

void writeLine(std::string_view bytes) {
  auto& s = state();
  // Held through the sink call so that lines do not interleave. A sink must therefore not call
  // PlainLine or SetOutputSink, which would lock this mutex again on the same thread.
  std::lock_guard lk(s.out_mu);
  if (s.sink) {
    s.sink(bytes);
    return;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void PlainLine(std::string text) {
  if (!state().muted.load()) {
    std::string line;
    const std::string_view prefix = texts::kLinePrefix;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix).append(text).push_back('\n');
    writeLine(line);
  }
  // The text is moved only here, after the line above has copied it.
  EmitText(kInfo, std::move(text));
}

void EmitText(std::string_view level, std::string text) {
  auto& s = state();
  std::vector<std::shared_ptr<Queue>> subs;
  {
    std::lock_guard lk(s.subs_mu);
    if (s.subs.empty()) return;
    // Copying the pointers keeps the queues alive and lets the offers run without subs_mu. A queue
    // unsubscribed meanwhile may still receive this event.
    subs = s.subs;
  }
  Event e{std::chrono::system_clock::now(), std::string(level), std::move(text)};
  for (auto& q : subs) q->Offer(e);
}

void SetTunnelState(Tunnel s) {
  state().tunnel.store(std::make_shared<const std::string>(text(s)));
  // Emitted on each call with kConnected, even when that was already the state.
  if (s == Tunnel::kConnected) EmitText(kOk, texts::kTunnelUpEvent);
}

// The temporary pointer returned by load keeps the string alive while it is copied, even if a
// setter replaces it meanwhile.
std::string TunnelState() { return *state().tunnel.load(); }

void SetSessionState(Session s) { state().session.store(std::make_shared<const std::string>(text(s))); }

std::string SessionState() { return *state().session.load(); }

void SetRTT(int64_t ms) {
  auto& s = state();
  s.rtt.store(ms);
  s.rtt_at.store(std::chrono::system_clock::now().time_since_epoch().count());
  std::lock_guard lk(s.samples_mu);
  s.samples.push_back(ms);
  while (s.samples.size() > kMaxRTTSamples) s.samples.pop_front();
}

int64_t LastRTT() { return state().rtt.load(); }

std::chrono::system_clock::time_point LastRTTTime() {
  // Rebuilds the time from the ticks SetRTT stored; before the first sample this is the clock's
  // epoch.
  return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(state().rtt_at.load()));
}

std::vector<int64_t> RTTSamples() {
  auto& s = state();
  std::lock_guard lk(s.samples_mu);
  return {s.samples.begin(), s.samples.end()};
}

void ProgressUpdate(std::string_view id, std::string_view label, std::string_view dir, int64_t cur, int64_t total,
                    bool done, bool failed) {
  auto& s = state();
  std::string shown;
  {
    std::lock_guard lk(s.transfers_mu);
    auto it = std::find_if(s.transfers.begin(), s.transfers.end(), [&](const Progress& p) { return p.id == id; });
    if (it == s.transfers.end()) {
      Progress p;
      p.id = std::string(id);
      p.label = std::string(label);
      p.dir = std::string(dir);
      s.transfers.push_back(std::move(p));
      // The ninth record pushes out the first one, whether or not that transfer has finished. A
      // later update for the dropped id creates a new record at the end.
      if (s.transfers.size() > kMaxTransfers) s.transfers.erase(s.transfers.begin());
      // Both push_back and erase can invalidate iterators, so the new record is located again.
      it = s.transfers.end() - 1;
    }
    // An update without a known size passes 0 and keeps the earlier total.
    if (total > 0) it->total = total;
    it->cur = cur;
    it->dir = std::string(dir);
    it->done = done;
    it->err = failed;
    it->update = std::chrono::system_clock::now();
    // Copies the stored label, not the argument, so that the event can be emitted after unlocking.
    shown = it->label;
  }
  // Failure is tested first, so an update with both flags set emits only the error.
  if (failed) {
    EmitText(kError, std::string(texts::kTransferFailed) + shown);
  } else if (done) {
    EmitText(kOk, std::string(texts::kTransferDone) + shown);
  }
}

std::vector<Progress> Transfers() {
  auto& s = state();
  std::lock_guard lk(s.transfers_mu);
  return s.transfers;
}

void SetConfirmHook(ConfirmHook hook) {
  auto& s = state();
  std::lock_guard lk(s.hook_mu);
  s.confirm = std::move(hook);
}

ConfirmAnswer RequestConfirm(std::string_view question, std::chrono::milliseconds limit) {
  ConfirmHook hook;
  {
    auto& s = state();
    std::lock_guard lk(s.hook_mu);
    // Runs a copy, so a slow answer does not block SetConfirmHook; a hook replaced meanwhile still
    // finishes this question.
    hook = s.confirm;
  }
  if (!hook) return {};
  return {true, hook(question, limit)};
}

void AddBytesUp(int64_t n) { state().bytes_up.fetch_add(n); }
void AddBytesDown(int64_t n) { state().bytes_down.fetch_add(n); }
void AddReconnect() { state().reconnects.fetch_add(1); }
int64_t BytesUp() { return state().bytes_up.load(); }
int64_t BytesDown() { return state().bytes_down.load(); }
int64_t Reconnects() { return state().reconnects.load(); }

void SetMuted(bool muted) { state().muted.store(muted); }

std::shared_ptr<Subscription> Subscribe(size_t capacity) {
  auto q = std::make_shared<Queue>(capacity);
  auto& s = state();
  std::lock_guard lk(s.subs_mu);
  s.subs.push_back(q);
  return q;
}

void Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  auto& s = state();
  std::lock_guard lk(s.subs_mu);
  // Compares addresses, so a null or already removed subscription changes nothing. Events still
  // queued can be read afterwards.
  std::erase_if(s.subs, [&](const std::shared_ptr<Queue>& q) { return q.get() == sub.get(); });
}

OutputSink SetOutputSink(OutputSink sink) {
  auto& s = state();
  std::lock_guard lk(s.out_mu);
  // Swapping under out_mu waits for a running sink call, so once this returns the old sink is no
  // longer being called from here.
  std::swap(s.sink, sink);
  return sink;
}

}  // namespace ui

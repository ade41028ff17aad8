/*
 * Passes room events from a pushing thread to a waiting one through a locked queue, and supplies a
 * client whose connects fail.
 */
#include "glimcast/src/lib/room.h"

#include "glimcast/src/lib/texts.h"

namespace glimcast {

void EventQueue::Push(RoomEvent e) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    events_.push_back(std::move(e));
  }
  // Notified after the lock is released, so the woken waiter does not block on mu_ straight away.
  cv_.notify_one();
}

void EventQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

EventSubscription::Wait EventQueue::Next(std::chrono::milliseconds limit, RoomEvent& out) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return !events_.empty() || closed_; })) return Wait::Timeout;
  // Reached with an empty queue only after Close. With one event left at that time, this call
  // returns Event and the next one Closed.
  if (events_.empty()) return Wait::Closed;
  out = std::move(events_.front());
  events_.pop_front();
  return Wait::Event;
}

namespace {

class UnavailableClient : public RoomClient {
 public:
  zum::Result<std::unique_ptr<Room>> Connect(const std::string&, const std::string&) override {
    return zum::Fail(texts::kNoRoomClient);
  }
};

}  // namespace

std::unique_ptr<RoomClient> NewRoomClient() { return std::make_unique<UnavailableClient>(); }

}  // namespace glimcast

#pragma once
// Runs an action once when a time limit passes, unless stopped first.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zum {

class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, std::function<void()> onExpiry)
      : t_([this, limit, fn = std::move(onExpiry)] {
          std::unique_lock lk(mu_);
          if (cv_.wait_for(lk, limit, [&] { return stopped_; })) return;
          fired_ = true;
          lk.unlock();
          fn();
        }) {}
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Waits for a running action to finish; afterwards the action never runs.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
  }
  bool Fired() {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false, fired_ = false;
  std::thread t_;
};

}  // namespace zum

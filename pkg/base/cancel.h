#pragma once
// Cancellation shared by tasks: a context that can be cancelled once, waited on with a time
// limit, and observed by callbacks. Copies share the same state.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zum {

class Context {
 public:
  Context() : s_(std::make_shared<State>()) {}

  // A child is cancelled with its parent, or on its own.
  Context Child() const {
    Context c;
    std::weak_ptr<State> weak = c.s_;
    OnCancel([weak] {
      if (auto s = weak.lock()) Context(s).Cancel();
    });
    return c;
  }

  void Cancel() const {
    std::vector<std::function<void()>> cbs;
    {
      std::lock_guard lk(s_->mu);
      if (s_->cancelled) return;
      s_->cancelled = true;
      cbs.swap(s_->callbacks);
    }
    s_->cv.notify_all();
    for (auto& cb : cbs) cb();
  }

  bool Cancelled() const {
    std::lock_guard lk(s_->mu);
    return s_->cancelled;
  }

  // Waits up to d; true when the time passed without cancellation.
  template <class Rep, class Period>
  bool Sleep(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(s_->mu);
    return !s_->cv.wait_for(lk, d, [&] { return s_->cancelled; });
  }

  void Wait() const {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->cancelled; });
  }

  // Runs cb once on cancellation (at once when already cancelled). Callbacks must not block.
  void OnCancel(std::function<void()> cb) const {
    {
      std::lock_guard lk(s_->mu);
      if (!s_->cancelled) {
        s_->callbacks.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }

  // The error text of a cancelled context.
  static constexpr const char* kCanceledText = "context canceled";

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::vector<std::function<void()>> callbacks;
  };
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace zum

#include "pkg/base/taskgroup.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace zum {

namespace {

// Idle threads kept at most; more end as their task does.
constexpr size_t kMaxIdle = 16;

}  // namespace

struct TaskGroup::Shared {
  struct Worker {
    enum class State {
      kGiven,    // job holds a task the thread has not taken yet
      kRunning,  // the thread runs its task
      kIdle,     // waiting for the next task
      kEnded,    // the thread is done and can be joined
    };
    std::thread thread;
    std::function<void()> job;  // the task given, while kGiven
    std::condition_variable wake;
    State state = State::kGiven;

    // A task is given and has not ended.
    bool busy() const { return state == State::kGiven || state == State::kRunning; }
  };
  using State = Worker::State;
  mutable std::mutex mu;
  std::condition_variable cv;  // a task or a thread ended
  std::list<Worker> workers;   // a thread writes its own entry, under mu
  std::chrono::milliseconds keepIdle{0};
  bool closing = false;  // the group goes: idle threads end

  // Takes the threads that are done out of the list, to be joined outside the lock.
  std::vector<std::thread> takeEnded() {
    std::vector<std::thread> out;
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->state != State::kEnded) {
        ++it;
        continue;
      }
      out.push_back(std::move(it->thread));
      it = workers.erase(it);
    }
    return out;
  }

  size_t idleCount() const {
    size_t n = 0;
    for (const auto& w : workers) n += w.state == State::kIdle;
    return n;
  }

  // A worker thread: its task, then while it is kept, the tasks handed to it.
  void work(std::list<Worker>::iterator w) {
    std::unique_lock lk(mu);
    while (w->state == State::kGiven) {
      std::function<void()> fn = std::move(w->job);
      w->job = nullptr;
      w->state = State::kRunning;
      lk.unlock();
      try {
        fn();
      } catch (...) {
        // The task answers its own failures; nothing may end the program from here.
      }
      fn = nullptr;
      lk.lock();
      if (keepIdle.count() <= 0 || closing || idleCount() >= kMaxIdle) break;
      w->state = State::kIdle;
      cv.notify_all();
      w->wake.wait_for(lk, keepIdle, [&] { return w->state == State::kGiven || closing; });
    }
    w->state = State::kEnded;
    cv.notify_all();
  }

  // Waits until no thread but the caller's runs a task (idle ones too, with withIdle), joining
  // those that are done.
  void waitOthers(std::unique_lock<std::mutex>& lk, bool withIdle) {
    const auto self = std::this_thread::get_id();
    for (;;) {
      auto ended = takeEnded();
      if (!ended.empty()) {
        lk.unlock();
        for (auto& t : ended)
          if (t.joinable()) t.join();
        lk.lock();
        continue;
      }
      bool others = false;
      for (const auto& w : workers) others = others || ((withIdle || w.state != State::kIdle) && w.thread.get_id() != self);
      if (!others) return;
      cv.wait(lk);
    }
  }
};

namespace {

void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace

TaskGroup::TaskGroup(Starter start, std::chrono::milliseconds keepIdle) : start_(std::move(start)), s_(std::make_shared<Shared>()) {
  s_->keepIdle = keepIdle;
}

TaskGroup::~TaskGroup() {
  Wait();
  std::unique_lock lk(s_->mu);
  s_->closing = true;
  for (auto& w : s_->workers) w.wake.notify_all();
  s_->waitOthers(lk, true);
  // Left only when the owner goes away on one of its own tasks: that thread is on its way out
  // and touches nothing but the shared list, which it keeps alive itself.
  for (auto& w : s_->workers)
    if (w.thread.joinable() && w.thread.get_id() == std::this_thread::get_id()) w.thread.detach();
}

Status TaskGroup::Spawn(std::function<void()> fn) {
  std::vector<std::thread> ended;
  Status st;
  {
    std::lock_guard lk(s_->mu);
    ended = s_->takeEnded();
    Shared::Worker* idle = nullptr;
    for (auto& w : s_->workers)
      if (w.state == Shared::State::kIdle && !idle) idle = &w;
    if (idle) {
      idle->job = std::move(fn);
      idle->state = Shared::State::kGiven;
      idle->wake.notify_one();
    } else {
      auto it = s_->workers.emplace(s_->workers.end());
      it->job = std::move(fn);
      // Everything that may throw stays inside: an entry left without a thread would be waited
      // for forever.
      try {
        std::function<void()> body = [s = s_, it] { s->work(it); };
        it->thread = start_ ? start_(std::move(body)) : std::thread(std::move(body));
      } catch (const std::exception& e) {
        s_->workers.erase(it);
        st = Fail(std::string("start task: ") + e.what());
      }
    }
  }
  joinAll(ended);
  return st;
}

void TaskGroup::Wait() {
  std::unique_lock lk(s_->mu);
  s_->waitOthers(lk, false);
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(s_->mu);
  size_t n = 0;
  for (const auto& w : s_->workers) n += w.busy();
  return n;
}

}  // namespace zum

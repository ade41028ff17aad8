#include "pkg/base/taskgroup.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace zum {

struct TaskGroup::Shared {
  struct Task {
    std::thread thread;
    bool ended = false;
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<Task> tasks;  // a task's thread writes its own entry at its end, under mu

  // Takes the threads of ended tasks out of the list, to be joined outside the lock.
  std::vector<std::thread> takeEnded() {
    std::vector<std::thread> out;
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      out.push_back(std::move(it->thread));
      it = tasks.erase(it);
    }
    return out;
  }
};

namespace {

void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace

TaskGroup::TaskGroup(Starter start) : start_(std::move(start)), s_(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() {
  Wait();
  // Left only when the owner goes away on one of its own tasks: that thread is on its way out
  // and touches nothing but the shared list, which it keeps alive itself.
  std::lock_guard lk(s_->mu);
  for (auto& t : s_->tasks)
    if (t.thread.joinable() && t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
}

Status TaskGroup::Spawn(std::function<void()> fn) {
  std::vector<std::thread> ended;
  Status st;
  {
    std::lock_guard lk(s_->mu);
    ended = s_->takeEnded();
    auto it = s_->tasks.emplace(s_->tasks.end());
    std::function<void()> body = [s = s_, it, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        // The task answers its own failures; nothing may end the program from here.
      }
      fn = nullptr;
      {
        std::lock_guard lk(s->mu);
        it->ended = true;
      }
      s->cv.notify_all();
    };
    try {
      it->thread = start_ ? start_(std::move(body)) : std::thread(std::move(body));
    } catch (const std::exception& e) {
      s_->tasks.erase(it);
      st = Fail(std::string("start task: ") + e.what());
    }
  }
  joinAll(ended);
  return st;
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  std::unique_lock lk(s_->mu);
  for (;;) {
    auto ended = s_->takeEnded();
    if (!ended.empty()) {
      lk.unlock();
      joinAll(ended);
      lk.lock();
      continue;
    }
    bool others = false;
    for (const auto& t : s_->tasks) others = others || t.thread.get_id() != self;
    if (!others) return;
    s_->cv.wait(lk);
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(s_->mu);
  size_t n = 0;
  for (const auto& t : s_->tasks) n += !t.ended;
  return n;
}

}  // namespace zum

#pragma once
// Threads with an owner: the object that starts tasks holds a TaskGroup, and its destructor
// (through the group's) waits until every task has ended. Nothing is detached.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/base/error.h"

namespace zum {

class TaskGroup {
 public:
  // How a task's thread is made. Tests pass one that fails as the system does when it has no
  // thread to give; the default is std::thread.
  using Starter = std::function<std::thread(std::function<void()> body)>;

  // keepIdle above zero: a thread whose task ended waits that long for the next task before it
  // ends, so that a stream of short tasks does not pay a thread start (and the scheduler's
  // delay for a new thread) each. The starter is asked only for threads actually made.
  explicit TaskGroup(Starter start = {}, std::chrono::milliseconds keepIdle = {});
  ~TaskGroup();  // Wait()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own (an idle one, or a new one), or fails (and fn never runs)
  // when no thread can be had.
  // An exception that leaves fn ends that task alone. fn's captures are released before the
  // task counts as ended.
  Status Spawn(std::function<void()> fn);

  // Returns once every task has ended, those started meanwhile included. Called from one of
  // the group's own tasks it waits for the others, not for itself. Idle threads stay until
  // their time is up or the group goes.
  void Wait();

  // Tasks that have not ended yet.
  size_t Running() const;

 private:
  struct Shared;
  Starter start_;
  std::shared_ptr<Shared> s_;
};

}  // namespace zum

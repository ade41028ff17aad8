#pragma once
// A helper process that a handler polls files of: standard output drained, standard error kept
// (its first 64 KiB), an exit signal, and the process ended on the way out if still running.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/taskgroup.h"
#include "pkg/sys/process.h"

namespace relay {

class WatchedProcess {
 public:
  static zum::Result<std::unique_ptr<WatchedProcess>> Start(const sys::ProcessSpec& spec);
  ~WatchedProcess();  // ends the process if it still runs and waits for its readers

  // Waits until the process has ended or until; true once it has ended.
  bool WaitExit(std::chrono::steady_clock::time_point until);
  // What the process wrote to standard error, once it has ended and the stream closed (or a
  // short grace passed, when something it started holds the stream open).
  std::string Stderr();
  void Kill();

 private:
  WatchedProcess() = default;
  std::unique_ptr<sys::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  bool errClosed_ = false;
  std::string err_;
  zum::TaskGroup tasks_;
};

}  // namespace relay

#pragma once
// A supervised child process: started from a spec, both outputs read for its whole life on
// tasks of its own (kept in part, or handed to the caller's readers), its exit waited for once,
// and the process ended on the way out when it still runs. Every thread it starts is its own
// and has ended when it is destroyed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/taskgroup.h"
#include "pkg/sys/process.h"

namespace sys {

// The last (or the first) cap bytes written. Read back, they start and end on whole UTF-8
// characters: bytes of a character that the cut split are left out.
class KeptBytes {
 public:
  explicit KeptBytes(size_t cap, bool keepFirst = false) : cap_(cap), keep_first_(keepFirst) {}
  void Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  size_t cap_;
  bool keep_first_;
  std::string buf_;
};

struct SupervisedOptions {
  // Reads one output until it returns (at the end of the stream, or earlier when it wants no
  // more); empty: the output is read to its end and its kept bytes (below) are kept.
  std::function<void(Pipe&)> read_out{}, read_err{};
  size_t out_kept = 0, err_kept = 0;  // 0: read and dropped
  bool keep_first = false;            // kept are the first bytes, not the last
  // Called once, on the waiting task, when the process has ended and both outputs are read
  // to their end (or their reading was stopped). Never called when Start fails.
  std::function<void(const zum::Result<int64_t>&)> on_end{};
  // On destruction a process that still runs is asked to end (ask; Process::AskToEnd when
  // empty) and given ask_grace, unless that is zero; then its tree is ended.
  std::function<void(Process&)> ask{};
  std::chrono::milliseconds ask_grace{0};
  // Once the process has ended, how long the destructor lets programs that it started hold
  // the outputs open before it stops reading them.
  std::chrono::milliseconds output_grace{1000};
};

class Supervised {
 public:
  using Clock = std::chrono::steady_clock;

  // Fails when the process cannot start, or when no thread can be had for its readers and
  // waiter (then the process has been ended).
  static zum::Result<std::unique_ptr<Supervised>> Start(const ProcessSpec& spec, SupervisedOptions opts = {});
  ~Supervised();  // ends the process if it still runs (see the options) and waits for its tasks
  Supervised(const Supervised&) = delete;
  Supervised& operator=(const Supervised&) = delete;

  // For ending it otherwise, its pid and its standard input.
  Process& Proc() { return *proc_; }

  // The result of the one wait for its end: raised once, never changed.
  bool Ended() const;
  bool WaitEnd(Clock::time_point until) const;  // true once ended
  zum::Result<int64_t> Wait() const;

  // True once both outputs are read to their end (or their reading stopped).
  bool WaitOutputs(Clock::time_point until) const;
  // Reads of both outputs end now (Pipe::Cancel); safe from any thread.
  void StopOutputs();
  // After the end, the outputs are given grace to close, then their reading stops.
  void SettleOutputs(std::chrono::milliseconds grace);

  std::string OutKept() const { return out_.String(); }
  std::string ErrKept() const { return err_.String(); }

 private:
  explicit Supervised(SupervisedOptions opts);
  void readInto(Pipe& pipe, KeptBytes& kept);
  void outputDone();
  void waitForEnd();

  SupervisedOptions opts_;
  std::unique_ptr<Process> proc_;
  KeptBytes out_, err_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
  zum::Result<int64_t> result_ = 0;
  int outputs_done_ = 0;
  zum::TaskGroup tasks_;
};

}  // namespace sys

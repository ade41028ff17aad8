/*
 * Runs a child process with three tasks: one waits for its end, two drain its outputs, by default
 * into capped buffers. The tasks report through ended_, result_ and outputs_done_ under mu_, and
 * cv_ wakes whoever waits for them. on_end runs only after the process has ended and both readers
 * are done. The destructor ends a process that still runs, cancels readers that outlast their
 * grace, then waits for the tasks.
 */
#include "pkg/sys/supervised.h"

#include <array>

#include "pkg/base/text.h"

namespace sys {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void KeptBytes::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (keep_first_) {
    // One byte more tells whether the cut splits a character.
    if (buf_.size() <= cap_) buf_.append(data.substr(0, cap_ + 1 - buf_.size()));
    return;
  }
  if (data.size() >= cap_) {
    buf_.assign(data.substr(data.size() - cap_));
    return;
  }
  // Keeps the newest cap_ bytes: with a cap_ of 4, "abc" and then "de" leave "bcde".
  buf_.append(data);
  if (buf_.size() > cap_) buf_.erase(0, buf_.size() - cap_);
}

std::string KeptBytes::String() const {
  std::lock_guard lk(mu_);
  if (keep_first_) return std::string(text::CutUTF8(buf_, cap_));
  // A character has at most three bytes after its first.
  size_t i = 0;
  while (i < buf_.size() && i < 3 && continuation(buf_[i])) ++i;
  // Dropping old bytes may have split the first character, so its leftover continuation bytes are
  // skipped.
  return buf_.substr(i);
}

Supervised::Supervised(SupervisedOptions opts)
    : opts_(std::move(opts)), out_(opts_.out_kept, opts_.keep_first), err_(opts_.err_kept, opts_.keep_first) {}

zum::Result<std::unique_ptr<Supervised>> Supervised::Start(const ProcessSpec& spec, SupervisedOptions opts) {
  auto proc = Process::Start(spec);
  if (!proc) return std::unexpected(proc.error());
  std::unique_ptr<Supervised> s(new Supervised(std::move(opts)));
  s->proc_ = std::move(*proc);
  auto* self = s.get();
  if (auto st = s->tasks_.Spawn([self] { self->waitForEnd(); }); !st) {
    // Nobody would see its end: it must not run on.
    (void)s->proc_->KillTree();
    auto r = s->proc_->Wait();
    std::lock_guard lk(s->mu_);
    s->opts_.on_end = nullptr;
    // No task will set these, and the destructor of s waits for them as this returns.
    s->ended_ = true;
    s->result_ = std::move(r);
    s->outputs_done_ = 2;
    return std::unexpected(st.error());
  }
  const std::function<void()> readers[] = {
      [self] {
        // A reader from the options must return once Read gives 0, or outputs_done_ never reaches
        // 2.
        if (self->opts_.read_out) self->opts_.read_out(self->proc_->Stdout());
        else self->readInto(self->proc_->Stdout(), self->out_);
        self->outputDone();
      },
      [self] {
        if (self->opts_.read_err) self->opts_.read_err(self->proc_->Stderr());
        else self->readInto(self->proc_->Stderr(), self->err_);
        self->outputDone();
      },
  };
  for (size_t i = 0; i < std::size(readers); ++i) {
    if (auto st = s->tasks_.Spawn(readers[i]); !st) {
      // Without its readers the process would block on a full pipe: the destructor ends it.
      {
        // Cleared before the count below can reach 2, which lets waitForEnd take on_end: a failed
        // start makes no callback.
        std::lock_guard lk(s->mu_);
        s->opts_.on_end = nullptr;
      }
      // Counts the readers that never started. If the second fails, i is 1 and one is added; the
      // first counts itself.
      for (; i < std::size(readers); ++i) s->outputDone();
      return std::unexpected(st.error());
    }
  }
  return s;
}

Supervised::~Supervised() {
  if (!Ended()) {
    if (opts_.ask_grace.count() > 0) {
      if (opts_.ask) opts_.ask(*proc_);
      else (void)proc_->AskToEnd();
      WaitEnd(Clock::now() + opts_.ask_grace);
    }
    if (!Ended()) (void)proc_->KillTree();
  }
  (void)Wait();
  SettleOutputs(opts_.output_grace);
  tasks_.Wait();
}

void Supervised::readInto(Pipe& pipe, KeptBytes& kept) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto n = pipe.Read(buf.data(), buf.size());
    if (!n || *n == 0) return;
    kept.Write(std::string_view(buf.data(), *n));
  }
}

void Supervised::outputDone() {
  std::lock_guard lk(mu_);
  ++outputs_done_;
  cv_.notify_all();
}

void Supervised::waitForEnd() {
  auto r = proc_->Wait();
  std::function<void(const zum::Result<int64_t>&)> onEnd;
  {
    std::unique_lock lk(mu_);
    ended_ = true;
    result_ = r;
    // Wakes those waiting for the end now, as a program the child started may hold the outputs
    // open much longer.
    cv_.notify_all();
    cv_.wait(lk, [&] { return outputs_done_ == 2; });
    onEnd = std::move(opts_.on_end);
  }
  // Called without mu_, so that the callback can use Ended or Wait without a deadlock.
  if (onEnd) onEnd(r);
}

bool Supervised::Ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

bool Supervised::WaitEnd(Clock::time_point until) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, until, [&] { return ended_; });
}

zum::Result<int64_t> Supervised::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ended_; });
  return result_;
}

bool Supervised::WaitOutputs(Clock::time_point until) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, until, [&] { return outputs_done_ == 2; });
}

void Supervised::StopOutputs() {
  proc_->Stdout().Cancel();
  proc_->Stderr().Cancel();
}

void Supervised::SettleOutputs(std::chrono::milliseconds grace) {
  (void)Wait();
  if (!WaitOutputs(Clock::now() + grace)) StopOutputs();
}

}  // namespace sys

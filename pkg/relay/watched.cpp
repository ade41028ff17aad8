#include "pkg/relay/watched.h"

#include <array>
#include <functional>

namespace relay {

namespace {

constexpr size_t kStderrKept = 64 * 1024;
// After the exit, how long standard error may stay open (held by a process it started).
constexpr auto kStderrGrace = std::chrono::seconds(2);

}  // namespace

zum::Result<std::unique_ptr<WatchedProcess>> WatchedProcess::Start(const sys::ProcessSpec& spec) {
  auto proc = sys::Process::Start(spec);
  if (!proc) return std::unexpected(proc.error());
  std::unique_ptr<WatchedProcess> w(new WatchedProcess);
  w->proc_ = std::move(*proc);
  auto* self = w.get();
  auto drain = [self] {
    std::array<char, 4096> buf;
    while (auto n = self->proc_->Stdout().Read(buf.data(), buf.size())) {
      if (!*n) break;
    }
  };
  auto collect = [self] {
    std::array<char, 4096> buf;
    while (auto n = self->proc_->Stderr().Read(buf.data(), buf.size())) {
      if (!*n) break;
      std::lock_guard lk(self->mu_);
      self->err_.append(buf.data(), std::min(*n, kStderrKept - std::min(kStderrKept, self->err_.size())));
    }
    std::lock_guard lk(self->mu_);
    self->errClosed_ = true;
    self->cv_.notify_all();
  };
  auto wait = [self] {
    (void)self->proc_->Wait();
    std::lock_guard lk(self->mu_);
    self->exited_ = true;
    self->cv_.notify_all();
  };
  if (auto st = w->tasks_.Spawn(wait); !st) {
    (void)w->proc_->Kill();
    (void)w->proc_->Wait();
    w->exited_ = true;
    return std::unexpected(st.error());
  }
  for (auto& fn : {std::function<void()>(drain), std::function<void()>(collect)}) {
    if (auto st = w->tasks_.Spawn(fn); !st) return std::unexpected(st.error());  // the destructor ends the process
  }
  return w;
}

bool WatchedProcess::WaitExit(std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, until, [&] { return exited_; });
}

std::string WatchedProcess::Stderr() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return exited_; });
  if (!cv_.wait_for(lk, kStderrGrace, [&] { return errClosed_; })) proc_->Stderr().Cancel();
  return err_;
}

void WatchedProcess::Kill() {
  {
    std::lock_guard lk(mu_);
    if (exited_) return;
  }
  (void)proc_->Kill();
}

WatchedProcess::~WatchedProcess() {
  Kill();
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return exited_; });
  }
  proc_->Stdout().Cancel();
  proc_->Stderr().Cancel();
  tasks_.Wait();
}

}  // namespace relay

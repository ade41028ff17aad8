#include "pkg/memhttp/conn.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace memhttp {

namespace {

// Waits re-check their condition at least this often: a wake-up lost by the threads library
// (seen under Wine) then costs a moment instead of a stalled stream.
constexpr std::chrono::steady_clock::duration kWaitSlice = std::chrono::milliseconds(50);

// One direction: a ring buffer guarded by the pair's mutex.
struct Channel {
  // Not zeroed: bytes are read only after they were written.
  std::unique_ptr<char[]> ring;
  size_t cap = 1;
  size_t head = 0, used = 0;
  bool closed = false;  // either end closed: no more writes; reads drain, then end
};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  Channel dir[2];  // dir[0]: client -> server, dir[1]: server -> client
  bool endClosed[2] = {false, false};
  zum::Context closed;  // cancelled by the first Close of either end
};

class End : public Conn {
 public:
  End(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~End() override { Close(); }

  zum::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lk(s_->mu);
    Channel& in = s_->dir[1 - side_];
    auto ready = [&] { return in.used > 0 || in.closed || s_->endClosed[side_]; };
    while (!ready()) {
      auto slice = kWaitSlice;
      if (deadline_) {
        auto now = std::chrono::steady_clock::now();
        if (now >= *deadline_) return std::unexpected(kErrTimeout);
        slice = std::min<std::chrono::steady_clock::duration>(slice, *deadline_ - now);
      }
      s_->cv.wait_for(lk, slice);
    }
    if (s_->endClosed[side_]) return std::unexpected(kErrClosedPipe);
    if (in.used == 0) return size_t{0};
    if (n == 0) return size_t{0};
    size_t cap = in.cap;
    const size_t before = in.used;
    size_t take = std::min(n, in.used);
    size_t first = std::min(take, cap - in.head);
    std::memcpy(buf, in.ring.get() + in.head, first);
    std::memcpy(buf + first, in.ring.get(), take - first);
    in.head = (in.head + take) % cap;
    in.used -= take;
    // Only a writer facing a full ring waits for room. It is woken once half the ring is free,
    // not for every read: waking it for a few bytes at a time cost a thread switch per piece.
    const bool wake = before > cap / 2 && in.used <= cap / 2;
    lk.unlock();
    if (wake) s_->cv.notify_all();
    return take;
  }

  zum::Status Write(std::string_view data) override {
    std::unique_lock lk(s_->mu);
    Channel& out = s_->dir[side_];
    size_t cap = out.cap;
    while (!data.empty()) {
      while (!(out.used < cap || out.closed)) s_->cv.wait_for(lk, kWaitSlice);
      if (out.closed) return std::unexpected(kErrClosedPipe);
      const bool wasEmpty = out.used == 0;
      size_t put = std::min(data.size(), cap - out.used);
      size_t tail = (out.head + out.used) % cap;
      size_t first = std::min(put, cap - tail);
      std::memcpy(out.ring.get() + tail, data.data(), first);
      std::memcpy(out.ring.get(), data.data() + first, put - first);
      out.used += put;
      data.remove_prefix(put);
      // Only a reader facing an empty ring waits for bytes.
      if (wasEmpty) s_->cv.notify_all();
    }
    return {};
  }

  void Close() override {
    {
      std::lock_guard lk(s_->mu);
      s_->endClosed[side_] = true;
      s_->dir[0].closed = true;
      s_->dir[1].closed = true;
    }
    s_->cv.notify_all();
    s_->closed.Cancel();
  }

  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    std::lock_guard lk(s_->mu);
    deadline_ = t;
  }

  zum::Context Closed() const override { return s_->closed; }

 private:
  std::shared_ptr<Shared> s_;
  int side_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe(size_t window) {
  auto s = std::make_shared<Shared>();
  for (auto& d : s->dir) {
    d.cap = std::max<size_t>(window, 1);
    d.ring.reset(new char[d.cap]);
  }
  return {std::make_shared<End>(s, 0), std::make_shared<End>(s, 1)};
}

}  // namespace memhttp

#pragma once
// An in-memory, full-duplex byte stream pair: what one end writes the other end reads.
// Writes wait while the peer's window is full, so a slow reader slows the writer down.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/base/cancel.h"
#include "pkg/base/error.h"

namespace memhttp {

// A read or write after Close, or a write to an end whose peer closed.
inline const zum::Error kErrClosedPipe{"io: read/write on closed pipe", "memhttp.closed-pipe"};
// A read whose deadline passed.
inline const zum::Error kErrTimeout{"read pipe: i/o timeout", "memhttp.timeout"};

class Conn {
 public:
  virtual ~Conn() = default;
  // Waits for at least one byte; 0 once the peer has closed and everything was read.
  // Fails after Close of this end or when the read deadline passes.
  virtual zum::Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of data; fails once either end is closed.
  virtual zum::Status Write(std::string_view data) = 0;
  // Closes both directions of this end; blocked calls on either end return. Safe from any thread.
  virtual void Close() = 0;
  // A deadline for Read (none: wait as long as it takes).
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
  // Cancelled once either end was closed. A connection that cannot tell returns one that
  // never is.
  virtual zum::Context Closed() const { return {}; }
};

// A connected pair (client end, server end). window: bytes buffered per direction.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe(size_t window = 64 * 1024);

}  // namespace memhttp

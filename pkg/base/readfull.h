#pragma once
// Reading exactly n bytes from a source whose reads may answer fewer.
#include <cstddef>
#include <optional>
#include <utility>

#include "pkg/base/error.h"

namespace zum {

// What ReadFull got: n bytes, fewer only when the source ended (a read answered 0) or a read
// failed (error; the bytes before it stay counted).
struct FullRead {
  size_t n = 0;
  std::optional<Error> error;
};

// Calls read(char* at, size_t room) -> Result<size_t> until buf holds n bytes, the source ends
// or a read fails.
template <class Read>
FullRead ReadFull(Read&& read, char* buf, size_t n) {
  FullRead r;
  while (r.n < n) {
    auto got = read(buf + r.n, n - r.n);
    if (!got) {
      r.error = std::move(got.error());
      break;
    }
    if (*got == 0) break;
    r.n += *got;
  }
  return r;
}

}  // namespace zum

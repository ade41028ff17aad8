#pragma once
// Helpers of the unit tests: pixel probes and small pictures of a surface's coverage.
#include <array>
#include <string>
#include <vector>

#include "pkg/shotwin/surface.h"

namespace shotwin::testutil {

using BGRA = std::array<int, 4>;

inline BGRA At(const surface& s, int x, int y) {
  const uint8_t* p = s.pix.data() + size_t(y) * s.stride + size_t(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// One line per row: '#' where alpha is 255, '+' where it is partial, '.' where it is 0.
inline std::vector<std::string> Coverage(const surface& s) {
  std::vector<std::string> rows;
  for (int y = 0; y < s.h; ++y) {
    std::string r;
    for (int x = 0; x < s.w; ++x) {
      int a = At(s, x, y)[3];
      r += a == 255 ? '#' : (a == 0 ? '.' : '+');
    }
    rows.push_back(r);
  }
  return rows;
}

inline std::vector<int> AlphaRow(const surface& s, int y) {
  std::vector<int> r;
  for (int x = 0; x < s.w; ++x) r.push_back(At(s, x, y)[3]);
  return r;
}

}  // namespace shotwin::testutil

// The row loops against the one-pixel-at-a-time code they replaced, kept here as the reference.
#include "pkg/shotwin/rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace shotwin {
namespace {

// A fixed seed repeats the same bytes on each run, so a failure can be reproduced. The top byte is
// used because the low bits of such a generator repeat after short cycles.
struct rng {
  uint32_t s;
  uint32_t next() { return s = s * 1664525u + 1013904223u; }
  uint8_t byte() { return uint8_t(next() >> 24); }
};

// The fourth byte adds a itself rather than add[3], so this agrees with BlendConst only when
// add[3] equals a, as the test below arranges.
void refBlend(uint8_t* p, size_t n, unsigned a, const uint8_t add[4]) {
  unsigned k = 255 - a;
  for (uint8_t* end = p + 4 * n; p < end; p += 4) {
    p[0] = uint8_t(p[0] * k / 255 + add[0]);
    p[1] = uint8_t(p[1] * k / 255 + add[1]);
    p[2] = uint8_t(p[2] * k / 255 + add[2]);
    p[3] = uint8_t(a + p[3] * k / 255);
  }
}

// The old whole-row test: a row is copied only when every pixel is opaque.
bool refAllOpaque(const uint8_t* s, size_t n) {
  // One alpha below 255 clears a bit for good. An empty row counts as opaque.
  unsigned all = 255;
  for (size_t i = 0; i < n; ++i) all &= s[4 * i + 3];
  return all == 255;
}

TEST(Rows, BlendGivesTheOldBytesForEveryByteAndAlpha) {
  // Every byte value against every alpha, at odd lengths and offsets.
  std::vector<uint8_t> row(4 * 259);
  for (unsigned a = 1; a < 255; ++a) {
    for (unsigned R : {0u, 1u, 128u, 255u}) {
      // Each colour byte is at most a, and the scaled old byte at most 255 - a, so the sums stay
      // within 255.
      const uint8_t add[4] = {uint8_t(a * (255 - R) / 255), uint8_t(a * R / 255), uint8_t(a * (R / 2) / 255),
                              uint8_t(a)};
      // 7 is odd, so 256 consecutive bytes take 256 different values.
      for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 7 + a);
      std::vector<uint8_t> want = row;
      // n runs from 253 to 259, which leaves tails of 0 to 3 pixels after the groups of four.
      const size_t off = a % 3, n = 259 - off - a % 5;
      refBlend(want.data() + 4 * off, n, a, add);
      rows::BlendConst(row.data() + 4 * off, n, a, add);
      // Comparing whole rows also catches writes before off or after the last pixel.
      ASSERT_EQ(row, want) << "alpha " << a << " colour " << R;
    }
  }
}

TEST(Rows, SwapOpaqueRunAndOpaqueCopyGiveTheOldBytes) {
  rng r{5};
  for (size_t n : {0, 1, 3, 4, 5, 15, 16, 17, 63, 1001}) {
    // The 8 spare bytes leave room for the odd starting offsets 1 and 3.
    std::vector<uint8_t> src(4 * n + 8);
    for (auto& b : src) b = r.byte();
    std::vector<uint8_t> want(src.size()), got(src.size());
    for (size_t i = 0; i < n; ++i) {
      uint32_t v;
      std::memcpy(&v, src.data() + 1 + 4 * i, 4);
      v = rows::swapRB(v);
      std::memcpy(want.data() + 1 + 4 * i, &v, 4);
    }
    got = src;
    rows::SwapRB(got.data() + 1, n);
    std::vector<uint8_t> inPlace = src;
    std::memcpy(inPlace.data() + 1, want.data() + 1, 4 * n);
    EXPECT_EQ(got, inPlace) << n << " pixels in place";

    // Opaque rows, then one non-opaque pixel at each place in turn.
    for (size_t i = 0; i < n; ++i) src[1 + 4 * i + 3] = 255;
    // The last turn, bad == n, leaves the row fully opaque.
    for (size_t bad = 0; bad <= n; ++bad) {
      std::vector<uint8_t> s = src;
      // The remainder is 0 to 254, so this alpha is never 255.
      if (bad < n) s[1 + 4 * bad + 3] = uint8_t(r.byte() % 255);
      std::vector<uint8_t> d(s.size(), 0xEE);
      const size_t done = rows::CopySwapOpaque(s.data() + 1, d.data() + 3, n);
      EXPECT_EQ(done, bad) << n << " pixels, non-opaque at " << bad;
      EXPECT_EQ(rows::OpaqueRun(s.data() + 1, n), bad) << n << " pixels, non-opaque at " << bad;
      EXPECT_EQ(done == n, refAllOpaque(s.data() + 1, n));
      for (size_t i = 0; i < done; ++i) {
        uint32_t v, w;
        std::memcpy(&v, s.data() + 1 + 4 * i, 4);
        std::memcpy(&w, d.data() + 3 + 4 * i, 4);
        ASSERT_EQ(w, rows::swapRB(v)) << "pixel " << i;
      }
      for (size_t i = 4 * done + 3; i < d.size(); ++i) ASSERT_EQ(d[i], 0xEE) << "wrote past pixel " << done;
    }
  }
}

}  // namespace
}  // namespace shotwin

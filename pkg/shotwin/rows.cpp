/*
 * Copies, tests, blends and fills pixel rows. Where SSE2 is compiled in, a loop takes four pixels
 * a step and leaves its index i at the first pixel not yet done; a plain loop then carries on from
 * that same i. Without SSE2 the plain loop does the whole row. Both halves must therefore give
 * identical bytes, or the result would depend on where a pixel falls in its row. Loads and stores
 * are unaligned, so rows may start at any address.
 */
#include "pkg/shotwin/rows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace shotwin::rows {

namespace {
#if defined(__SSE2__)
// SSE2 is part of every x86-64 processor, so these need no run-time check.
inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store128(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i swap128(__m128i v) {
  // The pixel 0x44332211 becomes 0x44112233: ga keeps bytes two and four, the shifts move the
  // other two.
  const __m128i ga = _mm_set1_epi32(int(0xFF00FF00u)), low = _mm_set1_epi32(0xFF);
  return _mm_or_si128(_mm_and_si128(v, ga),
                      _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low), _mm_slli_epi32(_mm_and_si128(v, low), 16)));
}
// All four pixels have alpha 255.
inline bool opaque4(__m128i v) {
  const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
  // The mask has one bit per byte, so 0xFFFF needs all four lanes to match.
  return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(v, alpha), alpha)) == 0xFFFF;
}
#endif
}  // namespace

size_t CopySwapOpaque(const uint8_t* s, uint8_t* d, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // The bound is tested before the load, so nothing past pixel n is read. With the first
  // non-opaque pixel at 6, this loop does 0 to 3 and the next does 4 and 5.
  for (__m128i v; i + 4 <= n && opaque4(v = load128(s + 4 * i)); i += 4) store128(d + 4 * i, swap128(v));
#endif
  for (; i < n && s[4 * i + 3] == 255; ++i) store32(d + 4 * i, swapRB(load32(s + 4 * i)));
  return i;
}

size_t OpaqueRun(const uint8_t* s, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  while (i + 4 <= n && opaque4(load128(s + 4 * i))) i += 4;
#endif
  while (i < n && s[4 * i + 3] == 255) ++i;
  return i;
}

void BlendConst(uint8_t* p, size_t n, unsigned a, const uint8_t add[4]) {
  // Needs a <= 255, else k wraps round.
  const unsigned k = 255 - a;
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 4) {
    // x / 255 for 0 <= x <= 255 × 255 is (x + 1 + (x >> 8)) >> 8, all in 16-bit lanes.
    const __m128i zero = _mm_setzero_si128(), kk = _mm_set1_epi16(short(k)), one = _mm_set1_epi16(1),
                  low = _mm_set1_epi16(0xFF);
    const __m128i plus = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(load32(add))), zero);
    const __m128i plus2 = _mm_unpacklo_epi64(plus, plus);
    auto half = [&](__m128i v) {
      const __m128i x = _mm_mullo_epi16(v, kk);
      const __m128i q = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8);
      return _mm_and_si128(_mm_add_epi16(q, plus2), low);  // kept to 8 bits, as the cast does
    };
    for (; i + 4 <= n; i += 4) {
      const __m128i v = load128(p + 4 * i);
      // Packing saturates, so half must mask first: a sum of 300 has to end as 44, not 255.
      store128(p + 4 * i, _mm_packus_epi16(half(_mm_unpacklo_epi8(v, zero)), half(_mm_unpackhi_epi8(v, zero))));
    }
  }
#endif
  // With a = 115, k is 140, and a byte of 100 with add 0 becomes 14000 / 255 = 54.
  for (uint8_t* q = p + 4 * i; i < n; ++i, q += 4) {
    q[0] = uint8_t(q[0] * k / 255 + add[0]);
    q[1] = uint8_t(q[1] * k / 255 + add[1]);
    q[2] = uint8_t(q[2] * k / 255 + add[2]);
    q[3] = uint8_t(q[3] * k / 255 + add[3]);
  }
}

void Fill(uint8_t* p, size_t n, uint32_t px) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi32(int(px));
  for (; i + 4 <= n; i += 4) store128(p + 4 * i, v);
#endif
  for (; i < n; ++i) store32(p + 4 * i, px);
}

void SwapRB(uint8_t* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) store128(p + 4 * i, swap128(load128(p + 4 * i)));
#endif
  for (; i < n; ++i) store32(p + 4 * i, swapRB(load32(p + 4 * i)));
}

}  // namespace shotwin::rows

#include "glimcast/src/lib/i420.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GLIMCAST_X86 1
#endif

namespace glimcast {

I420Buffer::I420Buffer(uint32_t width, uint32_t height)
    : width_(width),
      height_(height),
      y_(static_cast<std::size_t>(width) * height),
      u_(static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2)),
      v_(u_.size()) {}

namespace {

// BT.601 limited range in 8-bit fixed point.
inline uint8_t lumaOf(int r, int g, int b) { return static_cast<uint8_t>((66 * r + 129 * g + 25 * b + 0x1080) >> 8); }
inline uint8_t uOf(int r, int g, int b) { return static_cast<uint8_t>((112 * b - 74 * g - 38 * r + 0x8080) >> 8); }
inline uint8_t vOf(int r, int g, int b) { return static_cast<uint8_t>((112 * r - 94 * g - 18 * b + 0x8080) >> 8); }

}  // namespace

namespace {

void lumaRow(const uint8_t* src, uint8_t* dst, int from, int width) {
  for (int x = from; x < width; ++x) dst[x] = lumaOf(src[4 * x + 2], src[4 * x + 1], src[4 * x]);
}

// U and V of the 2x2 blocks from pair `from` on (the same row twice at an odd bottom edge).
void chromaRow(const uint8_t* row0, const uint8_t* row1, uint8_t* u, uint8_t* v, int from, int width) {
  const int pairs = width / 2;
  for (int i = from; i < pairs; ++i) {
    const uint8_t* a = row0 + 8 * i;
    const uint8_t* c = row1 + 8 * i;
    const int bs = (a[0] + a[4] + c[0] + c[4] + 2) >> 2;
    const int gs = (a[1] + a[5] + c[1] + c[5] + 2) >> 2;
    const int rs = (a[2] + a[6] + c[2] + c[6] + 2) >> 2;
    u[i] = uOf(rs, gs, bs);
    v[i] = vOf(rs, gs, bs);
  }
  if (width & 1) {  // the right edge repeats the last column
    const uint8_t* a = row0 + 8 * pairs;
    const uint8_t* c = row1 + 8 * pairs;
    const int bs = (2 * a[0] + 2 * c[0] + 2) >> 2;
    const int gs = (2 * a[1] + 2 * c[1] + 2) >> 2;
    const int rs = (2 * a[2] + 2 * c[2] + 2) >> 2;
    u[pairs] = uOf(rs, gs, bs);
    v[pairs] = vOf(rs, gs, bs);
  }
}

#if defined(GLIMCAST_X86)
// SSE2 is part of every x86-64 processor, so this needs no run-time check. The sums are the
// scalar formulas' own, in 16- and 32-bit lanes, so every byte comes out the same.

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Per pixel of a, b (two pixels each as 16-bit b, g, r, a lanes): the dot product with coef
// plus bias, shifted right by 8, as four 32-bit lanes.
inline __m128i dot4(__m128i a, __m128i b, __m128i coef, __m128i bias) {
  const __m128 ma = _mm_castsi128_ps(_mm_madd_epi16(a, coef));  // (x0, y0, x1, y1)
  const __m128 mb = _mm_castsi128_ps(_mm_madd_epi16(b, coef));
  const __m128i x = _mm_castps_si128(_mm_shuffle_ps(ma, mb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i y = _mm_castps_si128(_mm_shuffle_ps(ma, mb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(x, y), bias), 8);
}

// Every value is within 0..255 already, so saturating packs change nothing.
inline __m128i pack8(__m128i lo, __m128i hi) {
  const __m128i w = _mm_packs_epi32(lo, hi);
  return _mm_packus_epi16(w, w);
}

// The pixels up to the last multiple of eight; returns how many.
int lumaRowSSE2(const uint8_t* src, uint8_t* dst, int width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i coef = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
  const __m128i bias = _mm_set1_epi32(0x1080);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i p0 = load(src + 4 * x), p1 = load(src + 4 * x + 16);
    const __m128i y0 = dot4(_mm_unpacklo_epi8(p0, zero), _mm_unpackhi_epi8(p0, zero), coef, bias);
    const __m128i y1 = dot4(_mm_unpacklo_epi8(p1, zero), _mm_unpackhi_epi8(p1, zero), coef, bias);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), pack8(y0, y1));
  }
  return x;
}

// The 2x2 blocks up to the last multiple of four; returns how many.
int chromaRowSSE2(const uint8_t* row0, const uint8_t* row1, uint8_t* u, uint8_t* v, int width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  const __m128i ucoef = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
  const __m128i vcoef = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);
  const __m128i bias = _mm_set1_epi32(0x8080);
  const int pairs = width / 2;
  int i = 0;
  for (; i + 4 <= pairs; i += 4) {
    const __m128i a0 = load(row0 + 8 * i), a1 = load(row0 + 8 * i + 16);
    const __m128i c0 = load(row1 + 8 * i), c1 = load(row1 + 8 * i + 16);
    // Column sums of the two rows, pixels 0-1, 2-3, 4-5, 6-7.
    const __m128i s0 = _mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(c0, zero));
    const __m128i s1 = _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(c0, zero));
    const __m128i s2 = _mm_add_epi16(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(c1, zero));
    const __m128i s3 = _mm_add_epi16(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(c1, zero));
    // Block means, rounded: blocks 0-1 and 2-3.
    __m128i q01 = _mm_add_epi16(_mm_unpacklo_epi64(s0, s1), _mm_unpackhi_epi64(s0, s1));
    __m128i q23 = _mm_add_epi16(_mm_unpacklo_epi64(s2, s3), _mm_unpackhi_epi64(s2, s3));
    q01 = _mm_srli_epi16(_mm_add_epi16(q01, two), 2);
    q23 = _mm_srli_epi16(_mm_add_epi16(q23, two), 2);
    const int uw = _mm_cvtsi128_si32(pack8(dot4(q01, q23, ucoef, bias), zero));
    const int vw = _mm_cvtsi128_si32(pack8(dot4(q01, q23, vcoef, bias), zero));
    std::memcpy(u + i, &uw, 4);
    std::memcpy(v + i, &vw, 4);
  }
  return i;
}

// Sixteen pixels of two rows at a time in 256-bit lanes, for processors that have AVX2. The
// products are taken straight from the pixel bytes with byte multiplies; every sum is exact in
// its lane, so the bytes are those of the scalar formulas.
#define AVX2 __attribute__((target("avx2")))

AVX2 inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// 66R + 129G + 25B of eight pixels as 32-bit lanes. A byte multiplier stops at 127, so the bytes
// give 24B - 127G + 66R and the pixel's low word, B + 256G, adds the rest.
AVX2 inline __m256i lumaSums(__m256i p, __m256i coef, __m256i ones, __m256i low_word) {
  const __m256i part = _mm256_madd_epi16(_mm256_maddubs_epi16(p, coef), ones);
  return _mm256_add_epi32(part, _mm256_and_si256(p, low_word));
}

// Luma bytes of sixteen pixels from their sums, in 16-bit lanes ordered 0-3 8-11 | 4-7 12-15.
AVX2 inline __m256i lumaWords(__m256i s0, __m256i s1, __m256i bias) {
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_packus_epi32(s0, s1), bias), 8);
}

// Channel sums of the 2x2 blocks of eight pixels of two rows, 16-bit lanes b, g, r, a per block.
AVX2 inline __m256i blockSums(__m256i a, __m256i c, __m256i pairs, __m256i ones8) {
  return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pairs), ones8),
                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(c, pairs), ones8));
}

// Two rows in one pass, sixteen pixels at a time: both rows' luma and their eight 2x2 blocks'
// U and V from the same loads. Returns the pixels done.
AVX2 int rowPairAVX2(const uint8_t* row0, const uint8_t* row1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
                     int width) {
  const __m256i ones8 = _mm256_set1_epi8(1);
  const __m256i ones16 = _mm256_set1_epi16(1);
  const __m256i low_word = _mm256_set1_epi32(0xFFFF);
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i ycoef = _mm256_set1_epi32(0x00428118);  // bytes 24, -127, 66, 0
  const __m256i ybias = _mm256_set1_epi16(0x1080);
  const __m256i ucoef = _mm256_set1_epi32(0x00DAB670);  // bytes 112, -74, -38, 0
  const __m256i vcoef = _mm256_set1_epi32(0x0070A2EE);  // bytes -18, -94, 112, 0
  const __m256i cbias = _mm256_set1_epi16(static_cast<short>(0x8080));
  // Each channel of a pixel pair side by side, so that one byte multiply adds the pair.
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3,
                                         7, 8, 12, 9, 13, 10, 14, 11, 15);
  // Luma words of row 0 then row 1 (see lumaWords) back into pixel order.
  const __m256i luma_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // U 0 1 4 5, V 0 1 4 5, U 2 3 6 7, V 2 3 6 7 into U 0-7, V 0-7.
  const __m128i chroma_order = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i a0 = load32(row0 + 4 * x), a1 = load32(row0 + 4 * x + 32);
    const __m256i c0 = load32(row1 + 4 * x), c1 = load32(row1 + 4 * x + 32);

    const __m256i ya = lumaWords(lumaSums(a0, ycoef, ones16, low_word), lumaSums(a1, ycoef, ones16, low_word), ybias);
    const __m256i yc = lumaWords(lumaSums(c0, ycoef, ones16, low_word), lumaSums(c1, ycoef, ones16, low_word), ybias);
    const __m256i yy = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ya, yc), luma_order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm256_castsi256_si128(yy));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm256_extracti128_si256(yy, 1));

    // Rounded block means (blocks 0 1 | 2 3 and 4 5 | 6 7), back to bytes: 0 1 4 5 | 2 3 6 7.
    const __m256i q0 = _mm256_srli_epi16(_mm256_add_epi16(blockSums(a0, c0, pairs, ones8), two), 2);
    const __m256i q1 = _mm256_srli_epi16(_mm256_add_epi16(blockSums(a1, c1, pairs, ones8), two), 2);
    const __m256i q = _mm256_packus_epi16(q0, q1);
    const __m256i us = _mm256_madd_epi16(_mm256_maddubs_epi16(q, ucoef), ones16);
    const __m256i vs = _mm256_madd_epi16(_mm256_maddubs_epi16(q, vcoef), ones16);
    // The sums lie within +-28560 and fit 16-bit lanes; plus the bias each is 4336..61456, the
    // scalar result as an unsigned word.
    const __m256i uv = _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(us, vs), cbias), 8);
    const __m128i b = _mm_shuffle_epi8(
        _mm_packus_epi16(_mm256_castsi256_si128(uv), _mm256_extracti128_si256(uv, 1)), chroma_order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(b, b));
  }
  return x;
}

#undef AVX2
#endif

bool hasAVX2() {
#if defined(GLIMCAST_X86)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

void convert(const uint8_t* src, int src_stride, uint8_t* dst_y, int stride_y, uint8_t* dst_u, int stride_u,
             uint8_t* dst_v, int stride_v, int width, int height, I420Path path) {
  if (width <= 0 || height <= 0) return;
  auto luma = [&](const uint8_t* row, uint8_t* dst, int done) {
#if defined(GLIMCAST_X86)
    if (path != I420Path::Plain) done += lumaRowSSE2(row + 4 * done, dst + done, width - done);
#endif
    lumaRow(row, dst, done, width);
  };
  for (int y = 0; y < height; y += 2) {
    const uint8_t* row0 = src + static_cast<std::ptrdiff_t>(y) * src_stride;
    const uint8_t* row1 = y + 1 < height ? row0 + src_stride : row0;
    uint8_t* y0 = dst_y + static_cast<std::ptrdiff_t>(y) * stride_y;
    // At an odd bottom edge the missing row is the last one again, and so is its luma.
    uint8_t* y1 = y + 1 < height ? y0 + stride_y : y0;
    uint8_t* u = dst_u + static_cast<std::ptrdiff_t>(y / 2) * stride_u;
    uint8_t* v = dst_v + static_cast<std::ptrdiff_t>(y / 2) * stride_v;
    int px = 0;
#if defined(GLIMCAST_X86)
    if (path == I420Path::AVX2) px = rowPairAVX2(row0, row1, y0, y1, u, v, width);
#endif
    luma(row0, y0, px);
    if (y + 1 < height) luma(row1, y1, px);
    int done = px / 2;
#if defined(GLIMCAST_X86)
    if (path != I420Path::Plain)
      done += chromaRowSSE2(row0 + 8 * done, row1 + 8 * done, u + done, v + done, width - 2 * done);
#endif
    chromaRow(row0, row1, u, v, done, width);
  }
}

}  // namespace

bool I420PathAvailable(I420Path path) {
#if defined(GLIMCAST_X86)
  return path != I420Path::AVX2 || hasAVX2();
#else
  return path == I420Path::Plain;
#endif
}

void ArgbToI420(const uint8_t* src, int src_stride, uint8_t* dst_y, int stride_y, uint8_t* dst_u, int stride_u,
                uint8_t* dst_v, int stride_v, int width, int height) {
#if defined(GLIMCAST_X86)
  const I420Path best = hasAVX2() ? I420Path::AVX2 : I420Path::SSE2;
#else
  const I420Path best = I420Path::Plain;
#endif
  convert(src, src_stride, dst_y, stride_y, dst_u, stride_u, dst_v, stride_v, width, height, best);
}

void ArgbToI420Using(I420Path path, const uint8_t* src, int src_stride, uint8_t* dst_y, int stride_y, uint8_t* dst_u,
                     int stride_u, uint8_t* dst_v, int stride_v, int width, int height) {
  convert(src, src_stride, dst_y, stride_y, dst_u, stride_u, dst_v, stride_v, width, height,
          I420PathAvailable(path) ? path : I420Path::Plain);
}

}  // namespace glimcast

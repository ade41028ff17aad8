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

// The same eight and sixteen at a time in 256-bit lanes, for processors that have AVX2. The
// per-lane unpacks and shuffles keep pixels in order within each 128-bit half; one cross-lane
// permute puts the halves in order before packing.
#define AVX2 __attribute__((target("avx2")))

AVX2 inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

AVX2 inline __m256i dot8(__m256i a, __m256i b, __m256i coef, __m256i bias) {
  const __m256 ma = _mm256_castsi256_ps(_mm256_madd_epi16(a, coef));
  const __m256 mb = _mm256_castsi256_ps(_mm256_madd_epi16(b, coef));
  const __m256i x = _mm256_castps_si256(_mm256_shuffle_ps(ma, mb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i y = _mm256_castps_si256(_mm256_shuffle_ps(ma, mb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(x, y), bias), 8);
}

AVX2 inline __m256i lumaOf8(__m256i p, __m256i zero, __m256i coef, __m256i bias) {
  return dot8(_mm256_unpacklo_epi8(p, zero), _mm256_unpackhi_epi8(p, zero), coef, bias);
}

// Block means of eight pixels of two rows: blocks 0-1 | 2-3.
AVX2 inline __m256i blocksOf8(__m256i pa, __m256i pc, __m256i zero, __m256i two) {
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(pa, zero), _mm256_unpacklo_epi8(pc, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(pa, zero), _mm256_unpackhi_epi8(pc, zero));
  const __m256i q = _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
  return _mm256_srli_epi16(_mm256_add_epi16(q, two), 2);
}

// Luma of 0-3 | 4-7 and 8-11 | 12-15 in order, as sixteen bytes.
AVX2 inline void store16(__m256i y0, __m256i y1, uint8_t* out) {
  const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(y0, y1), _MM_SHUFFLE(3, 1, 2, 0));
  const __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
}

// Two rows in one pass, sixteen pixels at a time: both rows' luma and their eight 2x2 blocks'
// U and V from the same loads. Returns the pixels done.
AVX2 int rowPairAVX2(const uint8_t* row0, const uint8_t* row1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
                     int width) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i ycoef = _mm256_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0, 25, 129, 66, 0, 25, 129, 66, 0);
  const __m256i ybias = _mm256_set1_epi32(0x1080);
  const __m256i ucoef = _mm256_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
  const __m256i vcoef = _mm256_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
  const __m256i cbias = _mm256_set1_epi32(0x8080);
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  auto store8 = [&](__m256i d, uint8_t* out) AVX2 {
    d = _mm256_permutevar8x32_epi32(d, order);
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(w, w));
  };
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i a0 = load32(row0 + 4 * x), a1 = load32(row0 + 4 * x + 32);
    const __m256i c0 = load32(row1 + 4 * x), c1 = load32(row1 + 4 * x + 32);
    store16(lumaOf8(a0, zero, ycoef, ybias), lumaOf8(a1, zero, ycoef, ybias), y0 + x);
    store16(lumaOf8(c0, zero, ycoef, ybias), lumaOf8(c1, zero, ycoef, ybias), y1 + x);
    const __m256i q0 = blocksOf8(a0, c0, zero, two), q1 = blocksOf8(a1, c1, zero, two);
    store8(dot8(q0, q1, ucoef, cbias), u + x / 2);
    store8(dot8(q0, q1, vcoef, cbias), v + x / 2);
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

#include "glimcast/src/lib/i420.h"

#include <cstddef>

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

void lumaRow(const uint8_t* src, uint8_t* dst, int width) {
  for (int x = 0; x < width; ++x) dst[x] = lumaOf(src[4 * x + 2], src[4 * x + 1], src[4 * x]);
}

// One row of U and V from two source rows (the same row twice at an odd bottom edge).
void chromaRow(const uint8_t* row0, const uint8_t* row1, uint8_t* u, uint8_t* v, int width) {
  const int pairs = width / 2;
  for (int i = 0; i < pairs; ++i) {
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

}  // namespace

void ArgbToI420(const uint8_t* src, int src_stride, uint8_t* dst_y, int stride_y, uint8_t* dst_u, int stride_u,
                uint8_t* dst_v, int stride_v, int width, int height) {
  if (width <= 0 || height <= 0) return;
  for (int y = 0; y < height; y += 2) {
    const uint8_t* row0 = src + static_cast<std::ptrdiff_t>(y) * src_stride;
    const uint8_t* row1 = y + 1 < height ? row0 + src_stride : row0;
    lumaRow(row0, dst_y + static_cast<std::ptrdiff_t>(y) * stride_y, width);
    if (y + 1 < height) lumaRow(row1, dst_y + static_cast<std::ptrdiff_t>(y + 1) * stride_y, width);
    chromaRow(row0, row1, dst_u + static_cast<std::ptrdiff_t>(y / 2) * stride_u,
              dst_v + static_cast<std::ptrdiff_t>(y / 2) * stride_v, width);
  }
}

}  // namespace glimcast

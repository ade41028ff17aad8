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

void ArgbToI420(const uint8_t* src, int src_stride, uint8_t* dst_y, int stride_y, uint8_t* dst_u, int stride_u,
                uint8_t* dst_v, int stride_v, int width, int height) {
  if (width <= 0 || height <= 0) return;
  for (int y = 0; y < height; y += 2) {
    const uint8_t* row0 = src + static_cast<std::ptrdiff_t>(y) * src_stride;
    const uint8_t* row1 = y + 1 < height ? row0 + src_stride : row0;
    uint8_t* y0 = dst_y + static_cast<std::ptrdiff_t>(y) * stride_y;
    uint8_t* y1 = y + 1 < height ? y0 + stride_y : nullptr;
    uint8_t* u = dst_u + static_cast<std::ptrdiff_t>(y / 2) * stride_u;
    uint8_t* v = dst_v + static_cast<std::ptrdiff_t>(y / 2) * stride_v;
    for (int x = 0; x < width; x += 2) {
      const int x1 = x + 1 < width ? x + 1 : x;
      const uint8_t* a = row0 + 4 * x;
      const uint8_t* b = row0 + 4 * x1;
      const uint8_t* c = row1 + 4 * x;
      const uint8_t* d = row1 + 4 * x1;
      y0[x] = lumaOf(a[2], a[1], a[0]);
      if (x1 != x) y0[x1] = lumaOf(b[2], b[1], b[0]);
      if (y1) {
        y1[x] = lumaOf(c[2], c[1], c[0]);
        if (x1 != x) y1[x1] = lumaOf(d[2], d[1], d[0]);
      }
      const int bs = (a[0] + b[0] + c[0] + d[0] + 2) >> 2;
      const int gs = (a[1] + b[1] + c[1] + d[1] + 2) >> 2;
      const int rs = (a[2] + b[2] + c[2] + d[2] + 2) >> 2;
      u[x / 2] = uOf(rs, gs, bs);
      v[x / 2] = vOf(rs, gs, bs);
    }
  }
}

}  // namespace glimcast

#pragma once
// I420 frames and the conversion from captured 32-bit frames (BT.601, limited range).
#include <cstdint>
#include <vector>

namespace glimcast {

// Planar YUV 4:2:0: a full-size Y plane, U and V planes of half width and height rounded up.
class I420Buffer {
 public:
  I420Buffer(uint32_t width, uint32_t height);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  int stride_y() const { return static_cast<int>(width_); }
  int stride_u() const { return static_cast<int>((width_ + 1) / 2); }
  int stride_v() const { return stride_u(); }
  uint32_t chroma_height() const { return (height_ + 1) / 2; }

  uint8_t* data_y() { return y_.data(); }
  uint8_t* data_u() { return u_.data(); }
  uint8_t* data_v() { return v_.data(); }
  const uint8_t* data_y() const { return y_.data(); }
  const uint8_t* data_u() const { return u_.data(); }
  const uint8_t* data_v() const { return v_.data(); }

 private:
  uint32_t width_;
  uint32_t height_;
  std::vector<uint8_t> y_, u_, v_;
};

// Converts width x height pixels of bytes blue, green, red, alpha (alpha ignored) into the
// three planes. Each U and V sample is the rounded mean of its 2x2 block; at an odd edge the
// missing row or column repeats the last one.
void ArgbToI420(const uint8_t* src, int src_stride, uint8_t* dst_y, int stride_y, uint8_t* dst_u, int stride_u,
                uint8_t* dst_v, int stride_v, int width, int height);
// ArgbToI420 takes the fastest way this processor has; every way gives the bytes of the plain
// loops. Tests and benchmarks pick one (an unavailable one falls back to the plain loops).
enum class I420Path { Plain, SSE2, AVX2 };
bool I420PathAvailable(I420Path path);
void ArgbToI420Using(I420Path path, const uint8_t* src, int src_stride, uint8_t* dst_y, int stride_y, uint8_t* dst_u,
                     int stride_u, uint8_t* dst_v, int stride_v, int width, int height);

// A frame handed to the video source; timestamp 0 asks the source to stamp it.
struct VideoFrame {
  int rotation = 0;
  int64_t timestamp_us = 0;
  const I420Buffer* buffer = nullptr;
};

}  // namespace glimcast

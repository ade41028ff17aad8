#include "pkg/ico/ico.h"

#include <cstdint>

#include "pkg/sys/png.h"

namespace ico {

namespace {

constexpr int kMaxSide = 256;
constexpr uint32_t kDirSize = 6 + 16, kHeaderSize = 40;

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string FromPNG(std::string_view png) {
  std::string out;
  uint32_t w = 0, h = 0;
  // The decoder writes the colour bitmap in place: BGRA, bottom row first.
  auto st = sys::DecodePNGInto(png, kMaxSide, sys::ChannelOrder::BGRA, [&](int width, int height) -> zum::Result<sys::RowLayout> {
    if (width <= 0 || height <= 0) return zum::Fail("empty image");
    w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    const uint32_t mask = (w + 31) / 32 * 4 * h;
    const uint32_t n = kHeaderSize + 4 * w * h + mask;
    try {
      out.reserve(kDirSize + n);
    } catch (const std::bad_alloc&) {
      return zum::Fail("out of memory");
    }
    // Directory and its one entry.
    put16(out, 0);
    put16(out, 1);
    put16(out, 1);
    out += static_cast<char>(w < 256 ? w : 0);
    out += static_cast<char>(h < 256 ? h : 0);
    out += '\0';
    out += '\0';
    put16(out, 1);
    put16(out, 32);
    put32(out, n);
    put32(out, kDirSize);
    // BITMAPINFOHEADER: the height counts the colour bitmap and the mask.
    put32(out, kHeaderSize);
    put32(out, w);
    put32(out, 2 * h);
    put16(out, 1);
    put16(out, 32);
    for (int i = 0; i < 6; ++i) put32(out, 0);
    out.resize(kDirSize + n);  // the mask stays zero
    auto* bitmap = reinterpret_cast<uint8_t*>(out.data()) + kDirSize + kHeaderSize;
    return sys::RowLayout{bitmap + ptrdiff_t(h - 1) * w * 4, -ptrdiff_t(w) * 4};
  });
  if (!st) return std::string(png);
  // Fully transparent pixels hold nothing.
  auto* p = reinterpret_cast<uint8_t*>(out.data()) + kDirSize + kHeaderSize;
  for (uint8_t* end = p + size_t(4) * w * h; p < end; p += 4)
    if (p[3] == 0) p[0] = p[1] = p[2] = 0;
  return out;
}

}  // namespace ico

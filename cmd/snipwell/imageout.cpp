/*
 * Converts a finished image into PNG bytes or a clipboard bitmap block. The two differ in what
 * they do with alpha: PNG gets straight colours, the bitmap premultiplied ones, and each converts
 * only when the image is in the other form. Pixels are reached through the image's own bounds,
 * which need not start at zero. For the bitmap the caller asks for the size first, allocates that
 * much and then has the block written.
 */
#include "cmd/snipwell/imageout.h"

#include <limits>
#include <new>
#include <vector>

#include "cmd/snipwell/texts.h"
#include "pkg/sys/png.h"

namespace snipwell {

zum::Result<std::string> encodePNG(const shotwin::Image& img) {
  const int w = img.Width(), h = img.Height();
  if (w <= 0 || h <= 0) return zum::Fail(texts::kEmptyImage);
  std::vector<uint8_t> rows;
  // A vector reports a size beyond its limit as length_error and a lack of memory as bad_alloc.
  // Both become an ordinary error result.
  try {
    rows.resize(uint64_t(w) * uint64_t(h) * 4);
  } catch (const std::bad_alloc&) {
    return zum::Fail(texts::kOutOfMemory);
  } catch (const std::length_error&) {
    return zum::Fail(texts::kOutOfMemory);
  }
  uint8_t* out = rows.data();
  for (int y = img.MinY; y < img.MaxY; ++y) {
    for (int x = img.MinX; x < img.MaxX; ++x, out += 4) {
      const uint8_t* p = img.Pix.data() + img.Offset(x, y);
      // At alpha 255 straight and premultiplied colours are equal, so opaque pixels are copied as
      // they are.
      if (img.Format == shotwin::PixelFormat::NRGBA || p[3] == 255) {
        out[0] = p[0], out[1] = p[1], out[2] = p[2], out[3] = p[3];
        continue;
      }
      // Straight alpha from premultiplied: c × 255 ÷ a, rounded.
      const unsigned a = p[3];
      // Adding a / 2 rounds to nearest: 50 at alpha 128 gives (12750 + 64) / 128 = 100. A colour
      // above its alpha is held at 255 instead of wrapping, and alpha 0 gives black without
      // dividing.
      for (int c = 0; c < 3; ++c) out[c] = a ? uint8_t(std::min(255u, (p[c] * 255u + a / 2) / a)) : 0;
      out[3] = uint8_t(a);
    }
  }
  try {
    return sys::EncodePNG(rows.data(), w, h, 4, -1);
  } catch (const std::bad_alloc&) {
    return zum::Fail(texts::kOutOfMemory);
  }
}

std::optional<uint64_t> dibBlockSize(int w, int h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  const uint64_t n = uint64_t(w) * uint64_t(h) * 4 + kDIBHeaderSize;  // below 2^64: sides are 31 bits
  // Matters where size_t has 32 bits: 40000 × 40000 pixels need 6400000040 bytes.
  if (n > uint64_t(std::numeric_limits<size_t>::max())) return std::nullopt;
  return n;
}

namespace {
// Written byte by byte, so the order is little-endian on any host and p needs no alignment.
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
}  // namespace

void writeDIBBlock(const shotwin::Image& img, uint8_t* dst) {
  const int w = img.Width(), h = img.Height();
  const uint64_t pixBytes = uint64_t(w) * uint64_t(h) * 4;
  // Fields not set below stay zero; for the compression field that means plain uncompressed
  // pixels.
  std::fill(dst, dst + kDIBHeaderSize, uint8_t(0));
  put32(dst + 0, kDIBHeaderSize);
  put32(dst + 4, uint32_t(w));
  // A positive height declares the rows as bottom-up, which the loop below must match.
  put32(dst + 8, uint32_t(h));
  put16(dst + 12, 1);
  put16(dst + 14, 32);
  // The header's image size is 32 bits; a larger block keeps its pixels and wraps the field
  // (readers take the size from width and height).
  put32(dst + 20, uint32_t(pixBytes));
  uint8_t* row = dst + kDIBHeaderSize;
  for (int i = 0; i < h; ++i, row += uint64_t(w) * 4) {
    // The first row written is the image's last, MaxY - 1. Rows need no padding, since four bytes
    // per pixel already keep them aligned.
    const int y = img.MaxY - 1 - i;
    uint8_t* o = row;
    for (int x = img.MinX; x < img.MaxX; ++x, o += 4) {
      const uint8_t* p = img.Pix.data() + img.Offset(x, y);
      if (img.Format == shotwin::PixelFormat::RGBA) {
        o[0] = p[2], o[1] = p[1], o[2] = p[0];
      } else {
        const unsigned a = p[3];
        // Straight colours are multiplied by alpha with rounding: 200 at alpha 128 gives (25600 +
        // 127) / 255 = 100.
        o[0] = uint8_t((p[2] * a + 127) / 255), o[1] = uint8_t((p[1] * a + 127) / 255),
        o[2] = uint8_t((p[0] * a + 127) / 255);
      }
      o[3] = 0;
    }
  }
}

}  // namespace snipwell

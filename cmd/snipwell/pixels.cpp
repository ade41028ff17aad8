/*
 * Converts pixels between B, G, R and R, G, B order and between premultiplied and straight alpha.
 * Capture rows enter through opaqueFromBGRX, images become frames through frameFromImage, and
 * fitFrame copies a frame into a caller's buffer. Both PNG paths end in writePNG, which
 * writeFramePNG reaches after building a straight-alpha image.
 */
#include "cmd/snipwell/pixels.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "cmd/snipwell/imageout.h"
#include "cmd/snipwell/texts.h"
#include "pkg/sys/fs.h"

namespace snipwell {

namespace {

std::optional<shotwin::Bytes> allocPixels(int64_t w, int64_t h) {
  // Dividing the limit by 4 keeps the byte count w × h × 4 from wrapping size_t.
  if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > std::numeric_limits<size_t>::max() / 4) return std::nullopt;
  return shotwin::Bytes::Alloc(size_t(w) * size_t(h) * 4);
}

}  // namespace

std::optional<shotwin::Image> opaqueFromBGRX(const uint8_t* rows, int w, int h, size_t stride) {
  if (!rows || w <= 0 || h <= 0 || stride < size_t(w) * 4) return std::nullopt;
  auto img = shotwin::Image::New(shotwin::PixelFormat::RGBA, w, h);
  if (!img) return std::nullopt;
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = rows + size_t(y) * stride;
    uint8_t* out = img->Pix.data() + img->Offset(0, y);
    for (int x = 0; x < w; ++x, in += 4, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      // At full alpha premultiplied and straight colours are the same bytes, so no scaling is
      // needed.
      out[3] = 255;
    }
  }
  return img;
}

uint64_t satAddMs(uint64_t now, int64_t ms) {
  if (ms <= 0) return now;
  uint64_t add = uint64_t(ms);
  // Compared with the room left before adding: with now 10 below the maximum, 10 ms still fits and
  // 11 sticks.
  return add > std::numeric_limits<uint64_t>::max() - now ? std::numeric_limits<uint64_t>::max() : now + add;
}

zum::Status writePNG(std::string_view path, const shotwin::Image& img) {
  auto png = encodePNG(img);
  if (!png) return std::unexpected(png.error());
  return sys::WriteFileAtomic(path, *png, 0644);
}

zum::Result<shotwin::Frame> frameFromImage(const shotwin::Image& img) {
  const int w = img.Width(), h = img.Height();
  auto pix = allocPixels(w, h);
  if (!pix) return zum::Fail(fmt::format(texts::kImageTooLarge, w, h));
  shotwin::Frame f{w, h, w * 4, std::move(*pix)};
  uint8_t* o = f.Pix.data();
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j, o += 4) {
      shotwin::RGBA16 c = img.At(img.MinX + j, img.MinY + i);
      // The product is taken in 64 bits because 65535 × 65535 exceeds a signed 32-bit int. For an
      // opaque pixel the alpha cancels out: 51400 × 65535 / 65535 / 256 = 200.
      o[0] = uint8_t(uint64_t(c.B) * c.A / 65535 / 256);
      o[1] = uint8_t(uint64_t(c.G) * c.A / 65535 / 256);
      o[2] = uint8_t(uint64_t(c.R) * c.A / 65535 / 256);
      o[3] = uint8_t(c.A / 256);
    }
  }
  return f;
}

zum::Status writeFramePNG(std::string_view path, const shotwin::Frame& f) {
  auto img = shotwin::Image::New(shotwin::PixelFormat::NRGBA, f.W, f.H);
  if (!img) return zum::Fail(fmt::format(texts::kImageTooLarge, f.W, f.H));
  for (int i = 0; i < f.H; ++i) {
    uint8_t* o = img->Pix.data() + img->Offset(0, i);
    for (int j = 0; j < f.W; ++j, o += 4) {
      auto [b, g, r, a] = f.BGRAt(j, i);
      if (a == 0) continue;  // transparent: all zero
      // a is not zero here, so the division is defined. Colour 100 at alpha 128 gives 25500 / 128
      // = 199; a colour above its alpha, 200 at 100, gives 510 and is cut to 255.
      auto straight = [a](int c) { return a == 255 ? uint8_t(c) : uint8_t(std::min(255, c * 255 / a)); };
      o[0] = straight(r);
      o[1] = straight(g);
      o[2] = straight(b);
      o[3] = a;
    }
  }
  return writePNG(path, *img);
}

bool fitFrame(const shotwin::Frame& f, uint8_t* dst, int w, int h) {
  // The last row needs its pixels but not its padding, hence H - 1 strides plus W × 4 bytes.
  const bool whole = f.W > 0 && f.H > 0 && f.Stride >= f.W * 4 &&
                     f.Pix.size() >= size_t(f.H - 1) * size_t(f.Stride) + size_t(f.W) * 4;
  if (!whole) return false;
  if (w <= 0 || h <= 0) return true;
  if (f.W == w && f.H == h && f.Stride == w * 4) {
    std::memcpy(dst, f.Pix.data(), size_t(w) * size_t(h) * 4);
    return true;
  }
  // Centre of each destination pixel mapped into the frame.
  std::vector<int> cols(static_cast<size_t>(w));
  // Worked out once, as the same columns serve each row. From 2 columns to 4 the sources are 0, 0,
  // 1, 1.
  for (int x = 0; x < w; ++x) cols[size_t(x)] = int((int64_t(x) * 2 + 1) * f.W / (int64_t(w) * 2));
  uint8_t* o = dst;
  for (int y = 0; y < h; ++y) {
    const int sy = int((int64_t(y) * 2 + 1) * f.H / (int64_t(h) * 2));
    const uint8_t* row = f.Pix.data() + size_t(sy) * size_t(f.Stride);
    for (int x = 0; x < w; ++x, o += 4) std::memcpy(o, row + size_t(cols[size_t(x)]) * 4, 4);
  }
  return true;
}

}  // namespace snipwell

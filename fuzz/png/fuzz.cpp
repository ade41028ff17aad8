// PNG decoding on any bytes, against stb_image as a second decoder: when both read an image,
// they agree on its size and on every pixel. What decodes also goes back through our encoder,
// as RGBA and as RGB at a level the input picks, and must decode to the same pixels.
#include <zlib.h>

#include <cstring>

#include "fuzz/check.h"
#include "pkg/sys/png.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace {

// libpng drops an ancillary chunk whose checksum is wrong, stb_image reads it; a palette index
// past the palette's end is black to libpng and unset memory to stb_image. Compare only files
// whose every chunk is intact and whose palette, if any, has all 256 entries.
bool comparable(std::string_view png) {
  bool palette = png.size() > 25 && static_cast<unsigned char>(png[25]) == 3;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    const uint32_t len = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    if (len > png.size() - at - 12) return false;
    const unsigned char* crc = p + 8 + len;
    const uint32_t want = uint32_t(crc[0]) << 24 | uint32_t(crc[1]) << 16 | uint32_t(crc[2]) << 8 | crc[3];
    if (uint32_t(crc32(0, p + 4, len + 4)) != want) return false;
    if (std::memcmp(p + 4, "PLTE", 4) == 0 && len == 768) palette = false;
    if (std::memcmp(p + 4, "IEND", 4) == 0) return !palette;
    at += 12 + len;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int kMaxSide = 1024;
  const std::string_view png(reinterpret_cast<const char*>(data), size);
  auto ours = sys::DecodePNG(png, kMaxSide);
  if (ours) {
    FUZZ_CHECK(ours->width > 0 && ours->height > 0 && ours->width <= kMaxSide && ours->height <= kMaxSide);
    FUZZ_CHECK(ours->pix.size() == size_t(ours->width) * size_t(ours->height) * 4);
  }
  // The BGRA order is the same pixels with two channels swapped.
  std::vector<uint8_t> bgra;
  auto st = sys::DecodePNGInto(png, kMaxSide, sys::ChannelOrder::BGRA, [&](int w, int h) -> zum::Result<sys::RowLayout> {
    bgra.assign(size_t(w) * size_t(h) * 4, 0);
    return sys::RowLayout{bgra.data() + size_t(w) * size_t(h - 1) * 4, -ptrdiff_t(w) * 4};
  });
  FUZZ_CHECK(st.has_value() == ours.has_value());
  if (ours) {
    const int w = ours->width, h = ours->height;
    for (int y = 0; y < h; ++y) {
      const uint8_t* a = ours->pix.data() + size_t(y) * size_t(w) * 4;
      const uint8_t* b = bgra.data() + size_t(h - 1 - y) * size_t(w) * 4;
      for (int x = 0; x < w; ++x, a += 4, b += 4) FUZZ_CHECK(a[0] == b[2] && a[1] == b[1] && a[2] == b[0] && a[3] == b[3]);
    }
  }

  if (ours) {
    const int levels[] = {-1, 0, 1, 2, 3, 6, 9};
    const int level = levels[size % 7];
    auto rgba = sys::EncodePNG(ours->pix.data(), ours->width, ours->height, 4, level);
    FUZZ_CHECK(rgba.has_value());
    auto back = sys::DecodePNG(*rgba, kMaxSide);
    FUZZ_CHECK(back.has_value() && back->width == ours->width && back->height == ours->height);
    FUZZ_CHECK(back->pix == ours->pix);
    std::vector<uint8_t> rgb;
    rgb.reserve(ours->pix.size() / 4 * 3);
    for (size_t i = 0; i < ours->pix.size(); i += 4) rgb.insert(rgb.end(), &ours->pix[i], &ours->pix[i] + 3);
    auto opaque = sys::EncodePNG(rgb.data(), ours->width, ours->height, 3, level);
    FUZZ_CHECK(opaque.has_value());
    back = sys::DecodePNG(*opaque, kMaxSide);
    FUZZ_CHECK(back.has_value() && back->pix.size() == ours->pix.size());
    for (size_t i = 0; i < ours->pix.size(); i += 4) {
      FUZZ_CHECK(std::memcmp(&back->pix[i], &ours->pix[i], 3) == 0);
      FUZZ_CHECK(back->pix[i + 3] == 255);
    }
  }

  int w = 0, h = 0, n = 0;
  if (!ours || !comparable(png)) return 0;
  if (!stbi_info_from_memory(data, int(size), &w, &h, &n) || w > kMaxSide || h > kMaxSide) return 0;
  stbi_uc* theirs = stbi_load_from_memory(data, int(size), &w, &h, &n, 4);
  if (theirs && ours) {
    FUZZ_CHECK(w == ours->width && h == ours->height);
    for (size_t i = 0; i < ours->pix.size(); ++i) {
      if (theirs[i] != ours->pix[i]) std::fprintf(stderr, "byte %zu: ours %d, stb %d\n", i, ours->pix[i], theirs[i]);
      FUZZ_CHECK(theirs[i] == ours->pix[i]);
    }
  }
  stbi_image_free(theirs);
  return 0;
}

#pragma once
// Test helper: PNG files made by hand (zlib for the data, its crc32 for the chunks), so that
// the decoder under test meets files it did not write itself.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sys::testing {

struct PNGSpec {
  int width = 0, height = 0;
  int colour_type = 6;  // 6 RGBA, 4 grey+alpha, 2 RGB, 0 grey
  int bit_depth = 8;    // 8 or 16
  std::vector<uint8_t> samples;  // rows top-down, each sample bit_depth wide (big-endian)
};

inline void PutBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

inline void PutChunk(std::string& out, std::string_view type, std::string_view data) {
  PutBE32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  PutBE32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

inline std::string MakePNG(const PNGSpec& s) {
  const int channels = s.colour_type == 6 ? 4 : s.colour_type == 4 ? 2 : s.colour_type == 2 ? 3 : 1;
  const size_t rowBytes = size_t(s.width) * channels * (s.bit_depth / 8);
  std::string raw;
  for (int y = 0; y < s.height; ++y) {
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(s.samples.data()) + y * rowBytes, rowBytes);
  }
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  z.resize(n);
  std::string ihdr;
  PutBE32(ihdr, static_cast<uint32_t>(s.width));
  PutBE32(ihdr, static_cast<uint32_t>(s.height));
  ihdr += static_cast<char>(s.bit_depth);
  ihdr += static_cast<char>(s.colour_type);
  ihdr += std::string(3, '\0');  // deflate, adaptive filters, no interlace
  std::string out("\x89PNG\r\n\x1a\n", 8);
  PutChunk(out, "IHDR", ihdr);
  PutChunk(out, "IDAT", z);
  PutChunk(out, "IEND", "");
  return out;
}

// An 8-bit RGBA PNG of w × h pixels, all of one colour.
inline std::string SolidPNG(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  PNGSpec s{w, h, 6, 8, {}};
  for (int i = 0; i < w * h; ++i) s.samples.insert(s.samples.end(), {r, g, b, a});
  return MakePNG(s);
}

}  // namespace sys::testing

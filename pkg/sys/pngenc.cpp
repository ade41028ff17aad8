#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/sys/png.h"

namespace sys {

namespace {

void putBE32(std::string& out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

void putChunk(std::string& out, const char* type, const uint8_t* data, size_t n) {
  putBE32(out, static_cast<uint32_t>(n));
  const size_t at = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data), n);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + at), static_cast<uInt>(n + 4));
  putBE32(out, static_cast<uint32_t>(crc));
}

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return uint8_t(pb <= pc ? b : c);
}

// Fills out[0..n) with row filtered by type (prev is the row above, zeros for the first) and
// returns the sum of the filtered bytes taken as signed values, the usual pick heuristic.
uint64_t filterRow(int type, const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
    uint8_t v = row[i];
    switch (type) {
      case 1: v = uint8_t(v - a); break;
      case 2: v = uint8_t(v - b); break;
      case 3: v = uint8_t(v - ((a + b) >> 1)); break;
      case 4: v = uint8_t(v - paeth(a, b, c)); break;
      default: break;
    }
    out[i] = v;
    sum += v < 128 ? v : 256 - v;
  }
  return sum;
}

struct Deflater {
  z_stream z{};
  bool open = false;
  ~Deflater() {
    if (open) deflateEnd(&z);
  }
};

}  // namespace

zum::Result<std::string> EncodePNG(const uint8_t* pix, int width, int height, int channels, int level) {
  if (width < 1 || height < 1 || (channels != 3 && channels != 4) || level < -1 || level > 9)
    return zum::Fail("png: cannot encode this image");
  const size_t rowBytes = size_t(width) * size_t(channels);
  try {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::array<uint8_t, 13> ihdr{};
    for (int i = 0; i < 4; ++i) {
      ihdr[i] = uint8_t(uint32_t(width) >> (24 - 8 * i));
      ihdr[4 + i] = uint8_t(uint32_t(height) >> (24 - 8 * i));
    }
    ihdr[8] = 8;
    ihdr[9] = channels == 4 ? 6 : 2;
    putChunk(out, "IHDR", ihdr.data(), ihdr.size());

    Deflater d;
    if (deflateInit2(&d.z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return zum::Fail("png: zlib failed to start");
    d.open = true;
    const std::vector<uint8_t> zeros(rowBytes, 0);
    std::vector<uint8_t> best(rowBytes + 1), trial(rowBytes + 1);
    std::vector<uint8_t> idat(256 * 1024);
    d.z.next_out = idat.data();
    d.z.avail_out = static_cast<uInt>(idat.size());
    auto flushOut = [&] {
      putChunk(out, "IDAT", idat.data(), idat.size() - d.z.avail_out);
      d.z.next_out = idat.data();
      d.z.avail_out = static_cast<uInt>(idat.size());
    };
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = pix + size_t(y) * rowBytes;
      const uint8_t* prev = y ? row - rowBytes : zeros.data();
      best[0] = 0;
      if (level == 0) {
        std::memcpy(best.data() + 1, row, rowBytes);
      } else {
        uint64_t bestSum = filterRow(0, row, prev, rowBytes, channels, best.data() + 1);
        for (int type = 1; type <= 4; ++type) {
          uint64_t s = filterRow(type, row, prev, rowBytes, channels, trial.data() + 1);
          if (s < bestSum) {
            bestSum = s;
            trial[0] = uint8_t(type);
            best.swap(trial);
          }
        }
      }
      d.z.next_in = best.data();
      d.z.avail_in = static_cast<uInt>(best.size());
      const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
      for (;;) {
        const int rc = deflate(&d.z, flush);
        if (rc == Z_STREAM_ERROR) return zum::Fail("png: zlib failed");
        const bool done = flush == Z_FINISH ? rc == Z_STREAM_END : d.z.avail_in == 0;
        if (d.z.avail_out == 0) flushOut();
        if (done) break;
      }
    }
    if (d.z.avail_out != idat.size()) flushOut();
    putChunk(out, "IEND", nullptr, 0);
    return out;
  } catch (const std::bad_alloc&) {
    return zum::Fail("png: out of memory");
  } catch (const std::length_error&) {
    return zum::Fail("png: out of memory");
  }
}

}  // namespace sys

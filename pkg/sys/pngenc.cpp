/*
 * Turns packed 8-bit rows into a PNG held in memory. After the signature and header, each row is
 * filtered against the unfiltered row above it and fed to a single zlib stream, whose output
 * leaves as an IDAT chunk whenever a fixed buffer fills; IEND closes the file. The filter is first
 * chosen by estimated cost and then applied, so the two steps must agree on the residuals.
 */
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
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

// The length counts only the data, while the checksum covers type and data, so its start is noted
// after the length is written. The type must have four characters.
void putChunk(std::string& out, const char* type, const uint8_t* data, size_t n) {
  putBE32(out, static_cast<uint32_t>(n));
  const size_t at = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data), n);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + at), static_cast<uInt>(n + 4));
  putBE32(out, static_cast<uint32_t>(crc));
}

// Picks the neighbour nearest to a + b - c. With a = 10, b = 20, c = 12 that estimate is 18, the
// distances are 8, 2 and 6, and b wins. Ties must go to a, then b, since a decoder repeats the
// same choice.
inline int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The residual of filter type at byte i (a: the byte one pixel left, b: above, c: above left).
inline uint8_t residual(int type, const uint8_t* row, const uint8_t* prev, size_t i, size_t bpp) {
  // Neighbours left of the row count as 0, and prev must point to a full row. The differences wrap
  // modulo 256, which the decoder's addition undoes.
  const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
  switch (type) {
    case 1: return uint8_t(row[i] - a);
    case 2: return uint8_t(row[i] - b);
    case 3: return uint8_t(row[i] - ((a + b) >> 1));
    case 4: return uint8_t(row[i] - paeth(a, b, c));
    default: return row[i];
  }
}

// The usual pick heuristic: the filter whose residuals, taken as signed bytes, sum smallest.
// Fast levels look at every step-th pixel only: the choice is nearly the same, and filtering
// must not cost more than the compression it helps.
template <int Type>
uint64_t sampledCost(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, size_t step, uint64_t limit) {
  uint64_t sum = 0;
  // Stopping at limit is harmless: the partial sum is already too large to win. At width 1000 a
  // step of 15 pixels looks at 67 of them.
  for (size_t px = 0; px < n && sum < limit; px += step * bpp)
    for (size_t i = px; i < px + bpp; ++i) {
      const uint8_t v = residual(Type, row, prev, i, bpp);
      // A residual of 255 stands for -1 and so costs 1; 128 costs the most.
      sum += v < 128 ? v : 256 - v;
    }
  return sum;
}

int pickFilter(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, size_t step) {
  uint64_t best = sampledCost<0>(row, prev, n, bpp, step, UINT64_MAX);
  int bestType = 0;
  auto consider = [&](int type, uint64_t cost) {
    // The strict comparison lets the lower type win a tie and rejects sums that were cut off at
    // the limit.
    if (cost < best) best = cost, bestType = type;
  };
  consider(1, sampledCost<1>(row, prev, n, bpp, step, best));
  consider(2, sampledCost<2>(row, prev, n, bpp, step, best));
  consider(3, sampledCost<3>(row, prev, n, bpp, step, best));
  consider(4, sampledCost<4>(row, prev, n, bpp, step, best));
  return bestType;
}

// Writes the row filtered by type; one loop per type keeps the inner loop free of branches.
template <size_t Bpp>
void filterInto(int type, const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  // The first pixel has no left neighbour; handling it here lets the loops below read i - Bpp
  // without a test.
  for (size_t i = 0; i < Bpp && i < n; ++i) out[i] = residual(type, row, prev, i, Bpp);
  switch (type) {
    case 1:
      for (size_t i = Bpp; i < n; ++i) out[i] = uint8_t(row[i] - row[i - Bpp]);
      break;
    case 2:
      for (size_t i = Bpp; i < n; ++i) out[i] = uint8_t(row[i] - prev[i]);
      break;
    case 3:
      for (size_t i = Bpp; i < n; ++i) out[i] = uint8_t(row[i] - ((row[i - Bpp] + prev[i]) >> 1));
      break;
    case 4:
      for (size_t i = Bpp; i < n; ++i) out[i] = uint8_t(row[i] - paeth(row[i - Bpp], prev[i], prev[i - Bpp]));
      break;
    default:
      std::memcpy(out + Bpp, row + Bpp, n - Bpp);
  }
}

// Ends the zlib stream on every way out, including exceptions; open is set only after a successful
// start.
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
    // Serves as the row above the first one, which the PNG filters take to be zero.
    const std::vector<uint8_t> zeros(rowBytes, 0);
    std::vector<uint8_t> best(rowBytes + 1);
    std::vector<uint8_t> idat(256 * 1024);
    d.z.next_out = idat.data();
    d.z.avail_out = static_cast<uInt>(idat.size());
    auto flushOut = [&] {
      putChunk(out, "IDAT", idat.data(), idat.size() - d.z.avail_out);
      d.z.next_out = idat.data();
      d.z.avail_out = static_cast<uInt>(idat.size());
    };
    // Fast levels judge a row on about 64 of its pixels.
    const size_t sampleStep = level <= 3 ? std::max<size_t>(1, size_t(width) / 64) : 1;
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = pix + size_t(y) * rowBytes;
      const uint8_t* prev = y ? row - rowBytes : zeros.data();
      const int type = level == 0 ? 0 : pickFilter(row, prev, rowBytes, channels, sampleStep);
      best[0] = uint8_t(type);
      if (channels == 3) filterInto<3>(type, row, prev, rowBytes, best.data() + 1);
      else filterInto<4>(type, row, prev, rowBytes, best.data() + 1);
      d.z.next_in = best.data();
      d.z.avail_in = static_cast<uInt>(best.size());
      // All rows form one stream, so only the last may finish it.
      const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
      for (;;) {
        const int rc = deflate(&d.z, flush);
        if (rc == Z_STREAM_ERROR) return zum::Fail("png: zlib failed");
        // Before the last row it is enough that the input is used up, as zlib may hold output back
        // for later calls. When finishing, output can remain after the input is gone, so the loop
        // runs until the stream reports its end.
        const bool done = flush == Z_FINISH ? rc == Z_STREAM_END : d.z.avail_in == 0;
        // Emptied even when the row is done, so that the next call to deflate has room to write.
        if (d.z.avail_out == 0) flushOut();
        if (done) break;
      }
    }
    // Writes the partly filled rest; the test avoids an empty chunk when the buffer was flushed
    // just before.
    if (d.z.avail_out != idat.size()) flushOut();
    putChunk(out, "IEND", nullptr, 0);
    return out;
  } catch (const std::bad_alloc&) {
    return zum::Fail("png: out of memory");
  } catch (const std::length_error&) {
    // A vector or string asked for more than its maximum size throws this instead of bad_alloc.
    return zum::Fail("png: out of memory");
  }
}

}  // namespace sys

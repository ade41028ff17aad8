#pragma once
// Row loops of the rasteriser over 4-byte pixels, several pixels a step where the processor
// allows; each gives exactly the bytes of the one-pixel-at-a-time formula it names.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace shotwin::rows {

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
// R, G, B, A bytes to B, G, R, A (and back): the first and third bytes trade places.
inline uint32_t swapRB(uint32_t v) { return (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16); }

// d = s with the first and third byte of each pixel traded, from the start of the row up to
// the first pixel whose fourth byte (alpha) is not 255. Returns the pixels done; the caller
// finishes the row pixel by pixel.
size_t CopySwapOpaque(const uint8_t* s, uint8_t* d, size_t n);

// The pixels from the start of the row up to the first whose fourth byte (alpha) is not 255.
size_t OpaqueRun(const uint8_t* s, size_t n);

// Every pixel: byte c = byte c × (255 − a) / 255 + add[c] (integer division).
void BlendConst(uint8_t* p, size_t n, unsigned a, const uint8_t add[4]);

// Every pixel set to the four bytes of px.
void Fill(uint8_t* p, size_t n, uint32_t px);

// The first and third byte of each pixel traded, in place.
void SwapRB(uint8_t* p, size_t n);

}  // namespace shotwin::rows

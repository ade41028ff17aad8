#include "pkg/base/base64.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kDecode = decodeTable();

// Set in a quad's value when one of its characters is outside the alphabet.
constexpr uint32_t kBadBit = 1u << 24;

// For each position in a quad, every character's six bits already shifted into place (or the
// bad bit): a quad decodes with four lookups and one test.
constexpr std::array<std::array<uint32_t, 256>, 4> quadTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int k = 0; k < 4; k++) {
    for (int c = 0; c < 256; c++) {
      int v = kDecode[c];
      t[k][c] = v < 0 ? kBadBit : static_cast<uint32_t>(v) << (18 - 6 * k);
    }
  }
  return t;
}

constexpr auto kQuad = quadTables();

#if defined(__x86_64__) && defined(__GNUC__)
// Sixteen characters at a time with SSSE3 (every x86-64 machine of the last fifteen years;
// checked at run time): nibble tables tell whether each is in the alphabet and what to add
// to it for its six bits, then two multiply-adds and a shuffle pack four of them into three
// bytes. Stops before the first block holding anything else (padding included) and returns
// how far it got; the caller goes on from there. Each store writes 16 bytes for 12, so it
// stays 24 characters clear of the end.
__attribute__((target("ssse3"))) size_t decodeBlocks(const unsigned char* p, size_t n, char* o) {
  const __m128i lutLo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lutHi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i lutRoll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0f), slash = _mm_set1_epi8(0x2f), zero = _mm_setzero_si128();
  const __m128i pairs = _mm_set1_epi32(0x01400140), quads = _mm_set1_epi32(0x00011000);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 24 <= n; i += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hi = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
    __m128i lo = _mm_and_si128(in, nibble);
    __m128i bad = _mm_and_si128(_mm_shuffle_epi8(lutLo, lo), _mm_shuffle_epi8(lutHi, hi));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, zero)) != 0xffff) break;
    __m128i roll = _mm_shuffle_epi8(lutRoll, _mm_add_epi8(_mm_cmpeq_epi8(in, slash), hi));
    __m128i bits = _mm_madd_epi16(_mm_maddubs_epi16(_mm_add_epi8(in, roll), pairs), quads);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i / 4 * 3), _mm_shuffle_epi8(bits, pack));
  }
  return i;
}

bool hasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

// Two output characters for each 12-bit value.
constexpr std::array<std::array<char, 2>, 4096> pairTable() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; i++) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}

constexpr auto kPairs = pairTable();

zum::Error corrupt(size_t at) { return zum::Error{"illegal base64 data at input byte " + std::to_string(at), {}}; }

}  // namespace

std::string Encode(std::string_view in) {
  std::string out((in.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 4095].data(), 2);
    o += 4;
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

zum::Result<std::string> Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::unexpected(corrupt(in.size() / 4 * 4));
  std::optional<size_t> badAt;
  std::string out;
  // Every byte is written before it is read: no zeroing first.
  out.resize_and_overwrite(in.size() / 4 * 3, [&](char* o, size_t) {
    size_t produced = 0;
    // Whole quads before the last, which may hold padding; the first bad one leaves the rest
    // to the careful loop below, which names the offending byte.
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasSsse3()) {
      i = decodeBlocks(p, in.size(), o);
      produced = i / 4 * 3;
    }
#endif
    for (size_t fast = in.empty() ? 0 : in.size() - 4; i < fast; i += 4) {
      uint32_t w = kQuad[0][p[i]] | kQuad[1][p[i + 1]] | kQuad[2][p[i + 2]] | kQuad[3][p[i + 3]];
      if (w & kBadBit) break;
      o[produced] = static_cast<char>(w >> 16);
      o[produced + 1] = static_cast<char>(w >> 8);
      o[produced + 2] = static_cast<char>(w);
      produced += 3;
    }
    for (; i < in.size(); i += 4) {
      int v[4];
      int pad = 0;
      for (int k = 0; k < 4; k++) {
        char ch = in[i + k];
        if (ch == '=' && i + 4 == in.size() && k >= 2) {
          v[k] = 0;
          pad++;
          continue;
        }
        if (pad > 0) {
          badAt = i + k;
          return produced;
        }
        v[k] = kDecode[static_cast<unsigned char>(ch)];
        if (v[k] < 0) {
          badAt = i + k;
          return produced;
        }
      }
      if (pad == 1 && in[i + 2] == '=') {
        badAt = i + 2;
        return produced;
      }
      uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
      o[produced++] = static_cast<char>(w >> 16);
      if (pad < 2) o[produced++] = static_cast<char>((w >> 8) & 255);
      if (pad < 1) o[produced++] = static_cast<char>(w & 255);
    }
    return produced;
  });
  if (badAt) return std::unexpected(corrupt(*badAt));
  return out;
}

}  // namespace base64

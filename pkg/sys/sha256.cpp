/*
 * Builds hex digests on the hasher's Update and Final, for data in memory and for a file read in
 * pieces.
 */
#include "pkg/sys/sha256.h"

#include <algorithm>
#include <vector>

#include "pkg/sys/fileio.h"

namespace sys {

std::string Sha256::FinalHex() {
  static constexpr char kHex[] = "0123456789abcdef";
  auto d = Final();
  std::string out;
  out.reserve(64);
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinalHex();
}

zum::Result<std::string> Sha256File(FileReader& f, int64_t max) {
  Sha256 h;
  std::vector<char> buf(256 * 1024);
  for (int64_t left = max; left > 0;) {
    // Asking for no more than is left keeps bytes past max out: with max 300000, a full first read
    // of 262144 leaves 37856.
    auto n = f.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    h.Update(std::string_view(buf.data(), *n));
    left -= static_cast<int64_t>(*n);
  }
  return h.FinalHex();
}

}  // namespace sys

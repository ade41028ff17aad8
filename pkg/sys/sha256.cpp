#include "pkg/sys/sha256.h"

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

}  // namespace sys

/*
 * Turns each byte from RandomBytes into two digits, high four bits first (0x3f gives "3f"), and
 * passes its error on.
 */
#include "pkg/sys/random.h"

namespace sys {

zum::Result<std::string> RandomHex(size_t n) {
  auto raw = RandomBytes(n);
  if (!raw) return std::unexpected(raw.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : *raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace sys

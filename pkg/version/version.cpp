/*
 * Turns version text into three numbers and orders two texts by comparing those arrays from the
 * first number on, so "v2.10.0" ranks above "v2.9.9".
 */
#include "pkg/version/version.h"

#include <cctype>

namespace version {

std::string_view Version() { return ZUM_VERSION_TEXT; }

std::array<long long, 3> Parse(std::string_view v) {
  std::array<long long, 3> out{0, 0, 0};
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (pos >= v.size() || v[pos] != '.') break;
      ++pos;
    }
    // A number may carry a sign, as a scanf-style read allows.
    bool neg = false;
    if (pos < v.size() && (v[pos] == '+' || v[pos] == '-')) {
      neg = v[pos] == '-';
      ++pos;
    }
    size_t start = pos;
    long long n = 0;
    while (pos < v.size() && std::isdigit(static_cast<unsigned char>(v[pos]))) {
      // Digits past this bound are consumed but dropped, so n stays below 10 * 2^58 and cannot
      // overflow a long long.
      if (n < (1LL << 58)) n = n * 10 + (v[pos] - '0');
      ++pos;
    }
    if (pos == start) break;
    out[part] = neg ? -n : n;
  }
  return out;
}

bool Less(std::string_view a, std::string_view b) { return Parse(a) < Parse(b); }

}  // namespace version

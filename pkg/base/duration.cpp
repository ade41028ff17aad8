/*
 * Turns a duration text into a signed count of nanoseconds in one pass from left to right. After
 * the optional sign, each round of the loop takes one number and its unit off the front, scales it
 * by the table and adds it to an unsigned total. The sign is applied last, because the negative
 * range reaches one nanosecond further than the positive one. Failures come back as error values
 * that quote the whole original text, not the part left to parse.
 */
#include "pkg/base/duration.h"

#include <cstdint>
#include <string>

namespace text {

namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};
// Names are matched whole, so "m" and "ms" cannot be confused and the order of entries does not
// matter. The two micro spellings look alike but are different characters with different bytes.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},  // Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

}  // namespace

zum::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto bad = [&] { return zum::Fail("time: invalid duration \"" + std::string(orig) + "\""); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare zero, with or without a sign, may omit its unit; "00" or "0.0" goes on to the loop
  // and fails there.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad();
    uint64_t whole = 0;
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so that whole * 10 + 9 still fits under kMax.
      if (whole > (kMax - 9) / 10) return bad();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      i++;
      digits = true;
    }
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Stops after 18 digits, which keeps both frac and scale within 64 bits.
        if (scale < 1000000000000000000ull) {  // further digits cannot matter
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        i++;
        digits = true;
      }
    }
    // A lone point is no number: ".s" fails, while ".5s" and "5.s" pass.
    if (!digits) return bad();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (auto& k : kUnits)
      if (k.name == name) unit = &k;
    if (!unit) {
      if (name.empty()) return zum::Fail("time: missing unit in duration \"" + std::string(orig) + "\"");
      return zum::Fail("time: unknown unit \"" + std::string(name) + "\" in duration \"" + std::string(orig) + "\"");
    }
    if (whole > kMax / unit->ns) return bad();
    uint64_t v = whole * unit->ns;
    // For 1.5h, frac is 5 and scale 10, so half of the hour's nanoseconds is added; any part below
    // one nanosecond is dropped.
    if (frac > 0) v += static_cast<uint64_t>(static_cast<long double>(frac) * unit->ns / scale);
    if (v > kMax) return bad();
    total += v;
    if (total > kMax) return bad();
  }
  // Negates without leaving the int64_t range: a total of 2^63 becomes -(2^63 - 1) - 1, and a
  // total of 0 wraps to -1 and comes back as 0.
  if (neg) return std::chrono::nanoseconds(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax - 1) return bad();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace text

#pragma once
// Float-to-integer conversions that never overflow: out-of-range values stick to the nearest
// end, NaN becomes 0, the fraction is cut toward zero.
#include <cmath>
#include <cstdint>
#include <limits>

namespace snipwell {

template <class I>
I saturateTo(double v) {
  if (std::isnan(v)) return 0;
  // The largest integers are not doubles: compare against the first double past the end.
  constexpr double kPastMax = -double(std::numeric_limits<I>::min());
  if (v >= kPastMax) return std::numeric_limits<I>::max();
  if (v <= double(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  return static_cast<I>(v);
}

// Window places and sizes.
inline int32_t saturate32(double v) { return saturateTo<int32_t>(v); }
// Printed integers.
inline int64_t saturate64(double v) { return saturateTo<int64_t>(v); }

}  // namespace snipwell

#pragma once
// Float to pixel-index conversions shared by the drawing code.
#include <cmath>
#include <cstdint>

namespace shotwin {

inline double limitIdx(double v) { return v < -1e9 ? -1e9 : (v > 1e9 ? 1e9 : v); }
// Truncation toward zero; 0 for a non-finite value, limited to ±10⁹.
inline int64_t truncIdx(double v) { return std::isfinite(v) ? int64_t(limitIdx(v)) : 0; }
// Start and end of a pixel range.
inline int64_t floorIdx(double v) { return std::isfinite(v) ? int64_t(limitIdx(std::floor(v))) : 0; }
inline int64_t ceilIdx(double v) { return std::isfinite(v) ? int64_t(limitIdx(std::ceil(v))) : 0; }
// Rounding with halves away from zero; 0 for a non-finite value, limited to ±10⁹.
inline int64_t roundIdx(double v) { return std::isfinite(v) ? int64_t(limitIdx(std::round(v))) : 0; }

}  // namespace shotwin

/*
 * Turns a font size into a pixel height, a text and size into a cache key, and a measured extent
 * into checked mask dimensions, then reduces a four-byte bitmap to one ink byte per pixel. The
 * cache pairs a recency list with a hash index of list iterators. Hits and inserts move an entry
 * to the front, and eviction takes from the back.
 */
#include "cmd/snipwell/textcache.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "cmd/snipwell/saturate.h"

namespace snipwell {

int fontHeight(double size) {
  // Saturate first: a huge or NaN size must not overflow on the way to the clamp.
  return int(std::clamp<int64_t>(saturate64(size + 0.5), 6, 512));
}

std::string textCacheKey(std::string_view text, double size) { return fmt::format("{}|{:.1f}", text, size); }

std::optional<maskSize> maskSizeFor(int64_t cx, int64_t cy) {
  constexpr int64_t kMaxSide = 8192;
  const int64_t w = cx + 8, h = cy + 8;
  if (w < 1 || w > kMaxSide || h < 1 || h > kMaxSide) return std::nullopt;
  return maskSize{int(w), int(h)};
}

std::optional<shotwin::TextMask> maskFromBGRA(const uint8_t* bgra, int w, int h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  shotwin::TextMask m;
  try {
    m.Mask.resize(size_t(w) * size_t(h));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  for (size_t i = 0; i < m.Mask.size(); ++i) {
    const uint8_t* p = bgra + i * 4;
    m.Mask[i] = std::max({p[0], p[1], p[2]});
  }
  m.W = w;
  m.H = h;
  return m;
}

const shotwin::TextMask* maskCache::find(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice relinks the node without copying it, so the iterator held in index_ stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->second;
}

bool maskCache::put(const std::string& key, shotwin::TextMask mask) {
  if (capacity_ == 0) return false;
  try {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(mask);
      order_.splice(order_.begin(), order_, it->second);
      return true;
    }
    order_.emplace_front(key, std::move(mask));
    try {
      index_.emplace(key, order_.begin());
    } catch (...) {
      // Without this, a failed index insert would leave a list node that no key leads to.
      order_.pop_front();
      throw;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  while (index_.size() > capacity_) {
    // The index entry goes first, because its key is read from the node that pop_back destroys.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  return true;
}

}  // namespace snipwell

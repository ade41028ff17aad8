#pragma once
// The text engine's rules that do not need the font engine: font height, cache key, mask size,
// ink from a rendered bitmap, and the bounded mask cache.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/shotwin/host.h"

namespace snipwell {

// Character height in pixels for a size: rounded half up, kept within 6..512.
int fontHeight(double size);

// "text|size" with one decimal: sizes that print alike share a mask.
std::string textCacheKey(std::string_view text, double size);

struct maskSize {
  int w = 0, h = 0;
};
// The mask around a text extent: 4 pixels of margin on each side; nothing when a side falls
// outside 1..8192.
std::optional<maskSize> maskSizeFor(int64_t cx, int64_t cy);

// Ink of white text drawn on black: per pixel the largest of blue, green and red. bgra holds
// w × h pixels top-down without padding; nothing when memory fails.
std::optional<shotwin::TextMask> maskFromBGRA(const uint8_t* bgra, int w, int h);

// Masks by key, at most capacity of them; the least recently used goes first.
class maskCache {
 public:
  static constexpr size_t kCapacity = 512;
  explicit maskCache(size_t capacity = kCapacity) : capacity_(capacity) {}

  // The cached mask, now the most recently used; null when absent.
  const shotwin::TextMask* find(const std::string& key);
  // False when memory fails (then nothing is cached).
  bool put(const std::string& key, shotwin::TextMask mask);
  size_t size() const { return index_.size(); }

 private:
  using entry = std::pair<std::string, shotwin::TextMask>;
  size_t capacity_;
  std::list<entry> order_;  // most recent first
  std::unordered_map<std::string, std::list<entry>::iterator> index_;
};

}  // namespace snipwell

#pragma once
// The session's text engine on the system's font engine: measures with GDI, rasterises white
// text on black into coverage masks, caches the masks by text and size.
#include <windows.h>

#include <memory>
#include <optional>
#include <string_view>

#include "cmd/snipwell/textcache.h"
#include "pkg/shotwin/host.h"

namespace snipwell {

class gdiText final : public shotwin::TextEngine {
 public:
  // Empty text measures (0, 0); nothing ever throws.
  shotwin::TextSize Measure(std::string_view text, double size) override;
  // Empty, too large or failed: an empty mask (0 × 0), and nothing is cached.
  shotwin::TextMask Raster(std::string_view text, double size) override;

  size_t cachedMasks() const { return cache_.size(); }

 private:
  maskCache cache_;
};

std::unique_ptr<gdiText> newGdiText();

// The default face at fontHeight(size) pixels, antialiased; null when it cannot be made.
HFONT fontFor(double size);

struct textExtent {
  int cx = 0, cy = 0;
};
textExtent gdiTextExtent(std::string_view text, double size);
std::optional<shotwin::TextMask> gdiRenderMask(std::string_view text, double size);

}  // namespace snipwell

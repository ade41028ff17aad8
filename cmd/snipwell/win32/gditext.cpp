#include "cmd/snipwell/win32/gditext.h"

namespace snipwell {

shotwin::TextSize gdiText::Measure(std::string_view, double) { return {}; }
shotwin::TextMask gdiText::Raster(std::string_view, double) { return {}; }
std::unique_ptr<gdiText> newGdiText() { return std::make_unique<gdiText>(); }
HFONT fontFor(double) { return nullptr; }
textExtent gdiTextExtent(std::string_view, double) { return {}; }
std::optional<shotwin::TextMask> gdiRenderMask(std::string_view, double) { return std::nullopt; }

}  // namespace snipwell

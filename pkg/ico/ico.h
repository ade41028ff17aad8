#pragma once
// ICO files for the tray, made in memory from PNG images.
#include <string>
#include <string_view>

namespace ico {

// A one-image ICO holding a 32-bit bitmap (not a PNG) of the PNG's pixels, straight alpha
// (fully transparent pixels all zero). The input itself, unchanged, when it is not a PNG of
// 1 to 256 pixels each way.
std::string FromPNG(std::string_view png);

}  // namespace ico

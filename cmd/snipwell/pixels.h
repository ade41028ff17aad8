#pragma once
// Pixel conversions between capture bitmaps, the session's frames, its images and PNG files.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/shotwin/image.h"
#include "pkg/shotwin/session.h"

namespace snipwell {

// now + ms without wrapping (a deadline); ms ≤ 0 gives now.
uint64_t satAddMs(uint64_t now, int64_t ms);

// The PNG written through a temporary file in the target's folder, then renamed over it: a failed
// write leaves the old file (or none).
zum::Status writePNG(std::string_view path, const shotwin::Image& img);

// The image as a frame: premultiplied B, G, R, A rows of 4 × W bytes.
zum::Result<shotwin::Frame> frameFromImage(const shotwin::Image& img);
// The frame as a straight-alpha PNG.
zum::Status writeFramePNG(std::string_view path, const shotwin::Frame& f);

// The opaque RGBA copy of top-down rows of B, G, R, X pixels (a capture bitmap), stride bytes
// apart; the fourth byte is ignored. Nothing when w or h is not positive, stride is below w × 4,
// or memory fails.
std::optional<shotwin::Image> opaqueFromBGRX(const uint8_t* rows, int w, int h, size_t stride);

// Fills dst (w × h × 4 bytes, rows without gaps) with the frame: its rows when it has that size,
// else the frame sampled to that size (nearest pixel). False, dst untouched, when the frame
// lacks its pixels.
bool fitFrame(const shotwin::Frame& f, uint8_t* dst, int w, int h);

}  // namespace snipwell

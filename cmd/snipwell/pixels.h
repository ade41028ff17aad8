#pragma once
// Pixel conversions between the session's frames, its images and PNG files, and the saturating
// number conversions that window places, sizes and printed values go through.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/shotwin/image.h"
#include "pkg/shotwin/session.h"

namespace snipwell {

// Truncation toward zero, saturated to the type's range; NaN gives 0.
int32_t sat32(double v);
int64_t sat64(double v);
// now + ms without wrapping (a deadline); ms ≤ 0 gives now.
uint64_t satAddMs(uint64_t now, int64_t ms);

// PNG bytes of an image with the encoder's default settings: RGB when every pixel is opaque,
// else straight-alpha RGBA.
zum::Result<std::string> encodePNG(const shotwin::Image& img);
// The PNG written through a temporary file in the target's folder, then renamed over it: a failed
// write leaves the old file (or none).
zum::Status writePNG(std::string_view path, const shotwin::Image& img);

// The image as a frame: premultiplied B, G, R, A rows of 4 × W bytes.
zum::Result<shotwin::Frame> frameFromImage(const shotwin::Image& img);
// The frame as a straight-alpha PNG.
zum::Status writeFramePNG(std::string_view path, const shotwin::Frame& f);

// Fills dst (w × h × 4 bytes, rows without gaps) with the frame: its rows when it has that size,
// else the frame sampled to that size (nearest pixel). False, dst untouched, when the frame
// lacks its pixels.
bool fitFrame(const shotwin::Frame& f, uint8_t* dst, int w, int h);

}  // namespace snipwell

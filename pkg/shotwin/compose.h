#pragma once
// Which top-level windows are worth capturing for a picked rectangle, which capture wins,
// and the cut of the selected region out of a window capture.
#include <cstdint>
#include <optional>
#include <vector>

#include "pkg/shotwin/geom.h"
#include "pkg/shotwin/image.h"

namespace shotwin {

enum class Probe : int { NotTried = 0, Captured = 1, Blank = 2, Failed = 3 };

struct Candidate {
  uintptr_t Hwnd = 0;
  double X = 0, Y = 0, W = 0, H = 0;  // frame rectangle, canvas coordinates
  shotwin::Probe Probe = shotwin::Probe::NotTried;
};

// X, Y, W and H each differ by at most 2.
bool SameRect(const Rect& a, const Rect& b);
bool WorthProbing(const Candidate& c, const Rect& picked);
bool WithinBudget(int capturesMade);
// The first candidate whose capture succeeded.
std::optional<Candidate> Choose(const std::vector<Candidate>& candidates);

struct RGB8 {
  uint8_t R, G, B, A;
};
// The colour at (x, y) with alpha forced to 255 (window captures carry no usable alpha).
RGB8 opaqueAt(const Image& img, int x, int y);

// The region of the canvas cut out of an image lying over placement, at scale output pixels
// per canvas unit; parts the image does not cover stay transparent. Nothing when the inputs
// do not overlap or the output would be empty or over 30000 pixels on a side.
std::optional<Image> ComposeRegion(const Image* img, Rect placement, Rect region, double scale);

}  // namespace shotwin

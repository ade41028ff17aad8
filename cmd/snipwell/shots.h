#pragma once
// The frozen shots that the interactive modes work on, and the canvas they span.
#include <vector>

#include "cmd/snipwell/args.h"
#include "pkg/base/error.h"
#include "pkg/shotwin/host.h"

namespace snipwell {

struct LoadedShots {
  std::vector<shotwin::Shot> shots;
  shotwin::Rect united;  // the union of their rectangles
};

// A PNG as a straight-alpha image; more than 2^30 pixels, or memory that cannot be had, is a
// decoding error.
zum::Result<shotwin::ImagePtr> decodePNGImage(std::string_view png);

// Reads and decodes each shot in order; the first failure ends loading. The error's message is
// the text that follows "CorvaneShot: ".
zum::Result<LoadedShots> loadShots(const std::vector<shotArg>& args);

// The smallest rectangle holding every shot's rectangle; shots is not empty.
shotwin::Rect unionRect(const std::vector<shotwin::Shot>& shots);

// The --canvas rectangle when both its sides are positive, else the union of the shots.
shotwin::Rect canvasRect(const shotwin::Rect& canvas, const shotwin::Rect& united);

// What the overlay, --selfcheck and --dump-toolbar start from.
struct Scene {
  std::vector<shotwin::Shot> shots;
  shotwin::Rect canvas;
};
zum::Result<Scene> loadScene(const options& opts);

}  // namespace snipwell

#pragma once
// CorvaneShot's command line: one options record, read from the arguments alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/shotwin/geom.h"

namespace snipwell {

// The session mode the overlay starts in.
enum class Mode { Region, Window, Screen };

// "region", "window" or "screen": the session's name of the mode.
std::string_view modeName(Mode m);

// One --shot: where the frozen image lies on the canvas, and its file.
struct shotArg {
  shotwin::Rect rect;
  std::string path;
};

// An empty path counts as not given.
struct options {
  std::string out;
  shotwin::Rect canvas;
  std::vector<shotArg> shots;  // in argument order
  Mode mode = Mode::Region;
  std::string selfcheck;
  std::optional<shotwin::Point> probePick;
  std::string pin;
  shotwin::Point at;
  double scale = 1;
  int64_t autoExitMs = 0;
  bool help = false;
  bool version = false;
  std::optional<shotwin::Rect> dumpToolbar;
  std::string pwProbe;
  bool pwProbeFallback = false;
};

// The arguments after the program name; the error's message is the text that follows
// "CorvaneShot: ". The first error ends parsing.
zum::Result<options> parseArgs(const std::vector<std::string>& args);

// "x,y,w,h" and "x,y", each number with white space around it.
zum::Result<shotwin::Rect> parseRect(std::string_view s);
zum::Result<shotwin::Point> parsePoint(std::string_view s);

// Decimal text only (sign, fraction, exponent), the whole text, a finite value: no NaN, no
// infinity, no hexadecimal; a value too large for a double is refused, one too small is 0.
std::optional<double> parseNumber(std::string_view s);
// A signed 64-bit decimal integer, the whole text.
std::optional<int64_t> parseInteger(std::string_view s);

// The eight lines of the usage text.
std::string_view usageText();

}  // namespace snipwell

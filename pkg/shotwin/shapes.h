#pragma once
// The annotation shapes, how each is drawn, the palette and stroke widths, and the canvas model
// (shot lookup, the cached dimmed background, the pixelated canvas that mosaics show).
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "pkg/shotwin/geom.h"
#include "pkg/shotwin/host.h"
#include "pkg/shotwin/surface.h"

namespace shotwin {

enum class ShapeKind : int { Rect = 0, Ellipse = 1, Arrow = 2, Stroke = 3, Text = 4, Number = 5, Mosaic = 6 };

struct Shape {
  ShapeKind Kind = ShapeKind::Rect;
  shotwin::Rect Rect;         // rect, ellipse, mosaic
  Point From, To;             // arrow: tail, tip
  std::vector<Point> Points;  // stroke: the raw pointer path
  Point Origin;               // text: top-left of its mask
  Point Center;               // number
  int Index = 0;              // number: the value shown
  double Radius = 0;          // number
  std::string Text;           // text
  shotwin::Color Color;       // all but mosaic
  double Width = 0;           // rect, ellipse, arrow, stroke
  double Size = 0;            // text
  bool Highlight = false;     // stroke: highlighter instead of pen
};

inline constexpr std::array<Color, 8> Palette{{
    {250, 51, 61, 255},
    {255, 145, 41, 255},
    {252, 217, 51, 255},
    {51, 199, 89, 255},
    {41, 128, 250, 255},
    {156, 84, 240, 255},
    {255, 255, 255, 255},
    {26, 26, 26, 255},
}};
inline constexpr std::array<double, 3> StrokeWidths{2, 4, 8};

// Out-of-range indices are clamped.
Color paletteAt(int index);
double strokeWidthAt(int index);

class canvasModel {
 public:
  canvasModel() = default;
  canvasModel(const Rect& canvas, std::vector<Shot> shots) : canvas(canvas), shots(std::move(shots)) {}

  Rect canvas;
  std::vector<Shot> shots;
  ImagePtr pix;  // the pixelated canvas, absent until built or when building failed
  bool tried = false;
  Bytes bg;  // the cached dimmed background in surface layout; empty when none
  int bgW = 0, bgH = 0;
  double bgScale = 0;
  bool bgOK = false;
  Bytes lit;  // the dimmed background with the shots drawn over it once more; empty when none
  bool litOK = false;

  // The first shot whose normalised rectangle contains the point, else the first shot;
  // null only without shots.
  const Shot* shotContaining(double x, double y) const;
  double scaleAt(double x, double y) const;
  // The dimmed background of a w × h frame at scale, built once per size and scale; null when none.
  const Bytes* background(int w, int h, double scale);
  // The same background with every shot drawn over it again, unclipped: what a selection shows.
  const Bytes* litBackground(int w, int h, double scale);
  const Image* pixelated();
};

void drawShape(surface& s, canvasModel* model, TextEngine* text, const Shape& shape);
void drawArrow(surface& s, Point a, Point b, Color c, double width);
void drawStroke(surface& s, const std::vector<Point>& points, Color c, bool highlight, double width);
std::vector<Point> smoothPoints(const std::vector<Point>& p);
void drawTextShape(surface& s, TextEngine* text, Point origin, const std::string& str, Color c, double size);
void drawNumberShape(surface& s, int index, Color c, Point center, double radius);
// Seven-segment digits of |value|, centred on center, size high.
void drawInt(surface& s, int64_t value, Color c, Point center, double size);
void drawDigit(surface& s, int digit, Color c, double x, double y, double w, double hh);
void drawMosaic(surface& s, canvasModel* model, const Rect& r);
ImagePtr buildPixelated(const std::vector<Shot>& shots, Rect canvas);

}  // namespace shotwin

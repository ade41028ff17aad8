/*
 * Places, hit-tests and draws a two-row toolbar. ToolbarLayout picks a position, then shifts the
 * fixed local rectangles of layoutRaw by it into a ToolbarModel; Hit and toolbarDraw both read
 * that model, so what is clicked and what is seen share the same rectangles. The model holds only
 * geometry and kinds: the current tool, colour, width and undo state are passed in at each draw. A
 * moved toolbar therefore needs a new model, while a changed selection needs only a redraw.
 */
#include "pkg/shotwin/toolbar.h"

#include <cmath>

#include "pkg/shotwin/shapes.h"

namespace shotwin {

namespace {

// Canvas units. kGap separates neighbours within a group, kGroupGap separates groups, and kGrabW
// is the strip at the left edge kept for the move handle.
constexpr double kMargin = 10, kButton = 28, kGap = 4, kGroupGap = 8, kColorW = 18, kWidthW = 24, kRowGap = 8,
                 kRadius = 10, kGrabW = 16;
// Straight alpha: 242 lets about 5% of what lies below show through, and 77 dims an icon to about
// 30%.
constexpr Color kPanelFill{33, 33, 33, 242}, kPanelBorder{255, 255, 255, 36}, kIcon{235, 235, 235, 255},
    kIconDisabled{235, 235, 235, 77}, kSelected{41, 128, 250, 255}, kWhite{255, 255, 255, 255},
    kGrip{199, 199, 199, 242}, kHighlighterInk{255, 217, 51, 242}, kHighlighterTip{64, 64, 64, 255},
    kDigitInk{31, 31, 31, 255};

// A button before placement, with r measured from the toolbar's own top-left corner.
struct raw {
  ToolbarButtonKind kind;
  Rect r;
};

// Walks x along each row from 26 (grab strip plus margin). Row 1 is at y 10 and row 2 at 10 + 28 +
// 8 = 46.
std::vector<raw> layoutRaw() {
  std::vector<raw> out;
  const double row1 = kMargin, row2 = kMargin + kButton + kRowGap;
  double x = kGrabW + kMargin;
  // The cast relies on the tool kinds being numbered 0 to 8 in display order, as ToolName also
  // does.
  for (int t = 0; t <= 8; ++t) {
    out.push_back({{ButtonKind::Tool, ToolKind(t), 0}, {x, row1, kButton, kButton}});
    x += kButton + kGap;
  }
  // The loop has already added kGap after its last button, so only the difference is added: the
  // tools leave x at 314, and Undo starts at 318, 8 units after the last tool ends at 310.
  x += kGroupGap - kGap;
  out.push_back({{ButtonKind::Undo, ToolKind::Pointer, 0}, {x, row1, kButton, kButton}});
  x += kButton + kGap;
  out.push_back({{ButtonKind::Redo, ToolKind::Pointer, 0}, {x, row1, kButton, kButton}});
  x = kGrabW + kMargin;
  for (int i = 0; i < 8; ++i) {
    out.push_back({{ButtonKind::Color, ToolKind::Pointer, i}, {x, row2, kColorW, kButton}});
    x += kColorW + kGap;
  }
  x += kGroupGap - kGap;
  for (int i = 0; i < 3; ++i) {
    out.push_back({{ButtonKind::Width, ToolKind::Pointer, i}, {x, row2, kWidthW, kButton}});
    x += kWidthW + kGap;
  }
  x += kGroupGap - kGap;
  for (ButtonKind k : {ButtonKind::Copy, ButtonKind::Save, ButtonKind::Pin, ButtonKind::Cancel, ButtonKind::Done}) {
    out.push_back({{k, ToolKind::Pointer, 0}, {x, row2, kButton, kButton}});
    x += kButton + kGap;
  }
  // Spans the full height but ends at x 16, short of the first button at 26, so the two never
  // compete for a hit.
  out.push_back({{ButtonKind::MoveHandle, ToolKind::Pointer, 0}, {0, 0, kGrabW, kToolbarH}});
  return out;
}

// Draws an open arc with an arrowhead at its starting end, reflected about ctr.X when mirrored, so
// Undo and Redo share one shape.
void toolbarArcArrow(surface& s, bool mirrored, Color c, Point ctr) {
  auto mx = [&](double x) { return mirrored ? 2 * ctr.X - x : x; };
  std::vector<Point> pts;
  // 41 points from 0.6 to 4.9 radians, clockwise on screen because y grows downwards. One polyline
  // blends once, so a dimmed arc does not darken where its segments meet.
  for (int k = 0; k <= 40; ++k) {
    double th = 0.6 + k * 4.3 / 40;
    pts.push_back({mx(ctr.X + 5.5 * std::cos(th)), ctr.Y + 1 + 5.5 * std::sin(th)});
  }
  s.Polyline(pts, true, c, 2);
  double x0 = ctr.X + 5.5 * std::cos(0.6) + 2.5, y0 = ctr.Y + 5.5 * std::sin(0.6);
  Point head[3] = {{mx(x0), y0}, {mx(x0 - 5.5), y0 + 1.5}, {mx(x0 - 1), y0 + 5.5}};
  s.FillPolygon(head, c);
}

// Draws around the centre p. Not every part uses c: the highlighter has its own inks, and the
// number's digit is dark to stand out on its disc.
void toolbarToolIcon(surface& s, ToolKind tool, Color c, Point p) {
  const double X = p.X, Y = p.Y;
  switch (tool) {
    case ToolKind::Pointer: {
      Point poly[7] = {{X - 5, Y - 8}, {X - 5, Y + 5}, {X - 1.5, Y + 1.5}, {X + 1, Y + 7.5},
                       {X + 3.5, Y + 6.5}, {X + 1, Y + 0.8}, {X + 5, Y + 0.8}};
      s.FillPolygon(poly, c);
      break;
    }
    case ToolKind::Rect:
      s.StrokeRect(c, {X - 7, Y - 5, 14, 10}, 2);
      break;
    case ToolKind::Ellipse:
      s.StrokeEllipse(c, p, 7, 6, 2);
      break;
    case ToolKind::Arrow: {
      s.Line(true, c, {X - 6, Y + 6}, {X + 5, Y - 5}, 2);
      Point tri[3] = {{X + 7, Y - 7}, {X + 1, Y - 6}, {X + 6, Y - 1}};
      s.FillPolygon(tri, c);
      break;
    }
    case ToolKind::Pen: {
      s.Line(true, c, {X + 6, Y - 6}, {X - 2, Y + 2}, 2);
      Point tri[3] = {{X - 7, Y + 7}, {X - 5, Y + 1}, {X - 1, Y + 5}};
      s.FillPolygon(tri, c);
      break;
    }
    case ToolKind::Highlighter:
      s.Line(true, kHighlighterInk, {X - 6, Y + 6}, {X + 5, Y - 5}, 5);
      s.Line(true, kHighlighterTip, {X - 8, Y + 8}, {X - 4, Y + 8}, 1.5);
      break;
    case ToolKind::Text:
      s.FillRect(c, {X - 6, Y - 7, 12, 2.4});
      s.FillRect(c, {X - 1.2, Y - 7, 2.4, 14});
      break;
    case ToolKind::Number:
      s.FillEllipse(c, p, 7, 7);
      drawInt(s, 1, kDigitInk, p, 12);
      break;
    case ToolKind::Mosaic:
      // Nine 4-unit squares cover -6 to +6 around the centre; the five with an even i + j take c,
      // the other four the dim colour.
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          s.FillRect((i + j) % 2 == 0 ? c : kIconDisabled, {X - 6 + 4 * i, Y - 6 + 4 * j, 4, 4});
      break;
  }
}

}  // namespace

// The names are indexed by the enum's value, so their order must follow ToolKind. The views point
// at static text and stay valid after the call.
std::string_view ToolName(ToolKind t) {
  static constexpr std::string_view names[] = {"pointer", "rect", "ellipse", "arrow", "pen",
                                               "highlighter", "text", "number", "mosaic"};
  int i = int(t);
  return i >= 0 && i < 9 ? names[i] : "unknown";
}

// Gives nothing over margins and gaps. Undo and Redo are reported even while drawn dimmed, since
// the model does not know their state.
std::optional<ToolbarButtonKind> ToolbarModel::Hit(double x, double y) const {
  for (const ToolbarButton& b : Buttons)
    if (b.Rect.Contains({x, y})) return b.Kind;
  return std::nullopt;
}

// A finite origin is used as the starting corner, otherwise the place is derived from sel; either
// way the result is then pushed inside the screen.
ToolbarModel ToolbarLayout(std::optional<Point> origin, const Rect& sel, const Rect& screen) {
  double x, y;
  if (origin && finitePoint(*origin)) {
    x = origin->X, y = origin->Y;
  } else {
    x = sel.MaxX() - kToolbarW;
    y = sel.MaxY() + 8;
    // Tries below the selection, then inside its bottom edge, then above it. With the screen
    // ending at 1080 and the selection at 1070, the first try starts at 1078, past the limit of
    // 1074, so the toolbar's bottom moves to 1062, unless its top would then be less than 6 below
    // the selection's top.
    if (y + kToolbarH > screen.MaxY() - 6) {
      y = sel.MaxY() - kToolbarH - 8;
      if (y < sel.MinY() + 6) y = sel.MinY() - kToolbarH - 8;
    }
  }
  // Right and bottom come before left and top, so on a screen too small for the toolbar its
  // top-left part stays visible.
  if (x + kToolbarW > screen.MaxX() - 6) x = screen.MaxX() - kToolbarW - 6;
  if (x < screen.MinX() + 6) x = screen.MinX() + 6;
  if (y + kToolbarH > screen.MaxY() - 6) y = screen.MaxY() - kToolbarH - 6;
  if (y < screen.MinY() + 6) y = screen.MinY() + 6;
  if (x < screen.MinX()) x = screen.MinX();
  if (y < screen.MinY()) y = screen.MinY();
  ToolbarModel m;
  m.Frame = {x, y, kToolbarW, kToolbarH};
  for (const raw& b : layoutRaw()) m.Buttons.push_back({b.kind, b.r.Offset(x, y)});
  return m;
}

// Paints the panel first, then for each button the highlight and the icon over it. A null model
// draws nothing.
void toolbarDraw(surface& s, const ToolbarModel* m, ToolKind tool, int colorIndex, int widthIndex, bool canUndo,
                 bool canRedo) {
  if (!m) return;
  s.RoundRectBorder(kPanelFill, kPanelBorder, m->Frame, kRadius, 1);
  for (const ToolbarButton& b : m->Buttons) {
    const ToolbarButtonKind& k = b.Kind;
    Point c{b.Rect.MidX(), b.Rect.MidY()};
    // The kind must be tested too: buttons other than tools also carry Pointer, and buttons
    // outside the colour and width groups carry index 0. An index that matches no button, such as
    // -1, highlights none.
    bool selected = (k.Kind == ButtonKind::Tool && k.Tool == tool) ||
                    (k.Kind == ButtonKind::Color && k.Index == colorIndex) ||
                    (k.Kind == ButtonKind::Width && k.Index == widthIndex);
    bool disabled = (k.Kind == ButtonKind::Undo && !canUndo) || (k.Kind == ButtonKind::Redo && !canRedo);
    if (selected) s.FillRoundRect(kSelected, b.Rect.Inset(1), 6);
    Color ic = disabled ? kIconDisabled : kIcon;
    switch (k.Kind) {
      case ButtonKind::Tool:
        toolbarToolIcon(s, k.Tool, ic, c);
        break;
      case ButtonKind::Color:
        if (k.Index >= 0 && k.Index < int(Palette.size())) {
          s.FillEllipse(Palette[size_t(k.Index)], c, kColorW / 2 - 1, kColorW / 2 - 1);
          // The swatch has radius 18 / 2 - 1 = 8 and the ring covers radii 10 to 12, leaving a
          // 2-unit gap. The ring reaches past the button's edge at 9 but stays clear of the next
          // swatch, which begins 22 - 8 = 14 from this centre.
          if (selected) s.StrokeEllipse(kWhite, c, 11, 11, 2);
        }
        break;
      case ButtonKind::Width:
        // The sample line has the thickness it stands for; an index outside StrokeWidths leaves
        // the button without one.
        if (k.Index >= 0 && k.Index < int(StrokeWidths.size()))
          s.Line(true, ic, {c.X - 8, c.Y}, {c.X + 8, c.Y}, StrokeWidths[size_t(k.Index)]);
        break;
      case ButtonKind::Undo:
        toolbarArcArrow(s, false, ic, c);
        break;
      case ButtonKind::Redo:
        toolbarArcArrow(s, true, ic, c);
        break;
      case ButtonKind::Copy:
        s.StrokeRect(ic, {c.X - 6, c.Y - 6, 9, 11}, 2);
        s.StrokeRect(ic, {c.X - 2, c.Y - 2, 9, 11}, 2);
        break;
      case ButtonKind::Save: {
        s.Line(true, ic, {c.X, c.Y - 7}, {c.X, c.Y + 2}, 2);
        Point tri[3] = {{c.X - 4, c.Y - 1}, {c.X, c.Y + 3}, {c.X + 4, c.Y - 1}};
        s.FillPolygon(tri, ic);
        s.Line(true, ic, {c.X - 6, c.Y + 6}, {c.X + 6, c.Y + 6}, 2);
        break;
      }
      case ButtonKind::Pin:
        s.StrokeEllipse(ic, {c.X, c.Y - 3.5}, 4, 3.5, 2);
        s.Line(true, ic, c, {c.X, c.Y + 7}, 2);
        break;
      case ButtonKind::Cancel:
        s.Line(true, ic, {c.X - 5, c.Y - 5}, {c.X + 5, c.Y + 5}, 2);
        s.Line(true, ic, {c.X + 5, c.Y - 5}, {c.X - 5, c.Y + 5}, 2);
        break;
      case ButtonKind::Done: {
        Point tick[3] = {{c.X - 6, c.Y}, {c.X - 1.5, c.Y + 4.5}, {c.X + 6, c.Y - 5}};
        s.Polyline(tick, true, ic, 2.5);
        break;
      }
      case ButtonKind::MoveHandle:
        // Two columns 6 apart and three rows 8 apart, centred on the strip.
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 2; ++j) s.FillEllipse(kGrip, {c.X - 3 + 6 * j, c.Y - 8 + 8 * i}, 1.2, 1.2);
        break;
    }
  }
}

}  // namespace shotwin

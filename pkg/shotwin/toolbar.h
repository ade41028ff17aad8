#pragma once
// The floating two-row toolbar: layout next to the selection, hit-testing and drawing.
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/shotwin/geom.h"
#include "pkg/shotwin/surface.h"

namespace shotwin {

enum class ToolKind : int {
  Pointer = 0, Rect = 1, Ellipse = 2, Arrow = 3, Pen = 4, Highlighter = 5, Text = 6, Number = 7, Mosaic = 8,
};
std::string_view ToolName(ToolKind t);

enum class ButtonKind : int {
  Tool = 0, Color = 1, Width = 2, Undo = 3, Redo = 4, Copy = 5, Save = 6, Pin = 7, Cancel = 8, Done = 9,
  MoveHandle = 10,
};

struct ToolbarButtonKind {
  ButtonKind Kind = ButtonKind::Tool;
  ToolKind Tool = ToolKind::Pointer;  // tool buttons
  int Index = 0;                      // palette index or width index
  bool operator==(const ToolbarButtonKind&) const = default;
};

struct ToolbarButton {
  ToolbarButtonKind Kind;
  shotwin::Rect Rect;  // canvas coordinates
};

struct ToolbarModel {
  shotwin::Rect Frame;
  std::vector<ToolbarButton> Buttons;

  // The first button (list order) whose rectangle contains the point.
  std::optional<ToolbarButtonKind> Hit(double x, double y) const;
};

inline constexpr double kToolbarW = 460, kToolbarH = 84;

// The panel for a selection on a screen; origin is where the user put it, if anywhere.
ToolbarModel ToolbarLayout(std::optional<Point> origin, const Rect& selection, const Rect& screen);
void toolbarDraw(surface& s, const ToolbarModel* m, ToolKind tool, int colorIndex, int widthIndex, bool canUndo,
                 bool canRedo);

}  // namespace shotwin

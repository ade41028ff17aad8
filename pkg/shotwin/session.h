#pragma once
// The annotation session: the whole interactive model of the screenshot overlay (selection,
// hover, annotations with undo and redo, text entry, toolbar, drag, result). It has no window;
// the host feeds it input in canvas coordinates, asks it for frames and polls Done.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/shotwin/geom.h"
#include "pkg/shotwin/host.h"
#include "pkg/shotwin/shapes.h"
#include "pkg/shotwin/surface.h"
#include "pkg/shotwin/toolbar.h"

namespace shotwin {

enum class ResultKind : int { Done = 0, Copy = 1, Save = 2, Pin = 3, Cancel = 4, Error = 5 };

// One overlay frame: premultiplied BGRA rows top-down.
struct Frame {
  int W = 0, H = 0, Stride = 0;
  Bytes Pix;
  // B, G, R, A of a pixel; zeros outside the frame.
  std::array<uint8_t, 4> BGRAt(int x, int y) const;
};

class Doc {
 public:
  void Add(Shape s);
  void Undo();
  void Redo();
  bool CanUndo() const { return !shapes_.empty(); }
  bool CanRedo() const { return !redo_.empty(); }
  const std::vector<Shape>& Shapes() const { return shapes_; }
  size_t Len() const { return shapes_.size(); }

 private:
  std::vector<Shape> shapes_;
  std::vector<Shape> redo_;
};

// Windows virtual-key codes the session reacts to.
inline constexpr int VkBack = 8, VkReturn = 13, VkEscape = 27, VkDelete = 46;

class Session {
 public:
  // The host owns the three interfaces (each may be null) and keeps them alive for the session.
  Session(Rect canvas, std::vector<Shot> shots, std::string mode, TextEngine* text, Picker* pick,
          RegionSource* region);

  void MouseMove(bool alt, bool ctrl, bool shift, double x, double y);
  void MouseDown(bool alt, bool ctrl, bool shift, double x, double y);
  void MouseDragged(double x, double y);
  void MouseUp(bool alt, bool ctrl, bool shift, double x, double y);
  void RightClick(double x, double y);
  void Wheel(int steps, double x, double y);
  void KeyDown(int vk, bool alt, bool ctrl, bool shift);
  // A typed character; UTF-16 surrogate halves are paired here, a lone half becomes U+FFFD.
  void Char(uint32_t rune);

  // A frame of the whole canvas; nothing when its memory could not be had, which ends the
  // session with the error result.
  std::optional<Frame> Render();
  // The finished image of the effective selection, or null. A failed allocation ends the
  // session with the error result.
  ImagePtr Export();
  std::pair<ResultKind, bool> Done() const { return {result_, finished_}; }
  // False while the pointer lies inside the toolbar (the host shows an arrow then).
  bool Cursor() const;
  const ToolbarModel* Toolbar() const { return toolbar_ ? &*toolbar_ : nullptr; }
  void SetSelection(const Rect& r);

  // Read access for the host's diagnostics and for tests.
  const Doc& Document() const { return doc_; }
  std::optional<Rect> Selection() const { return hasSelection_ ? std::optional<Rect>(selection_) : std::nullopt; }
  bool PickDerived() const { return pickDerived_; }
  ToolKind Tool() const { return tool_; }
  int ColorIndex() const { return colorIndex_; }
  int WidthIndex() const { return widthIndex_; }
  double TextSizeNext() const { return textSize_; }
  bool Typing() const { return textActive_; }
  const std::string& TypedText() const { return textBuf_; }
  const std::string& Hint() const { return hint_; }
  double RenderScale() const { return renderScale_; }
  const Rect& Canvas() const { return canvas_; }

 private:
  enum class dragKind : int { None = 0, NewSelection = 1, MoveSelection = 2, Resize = 3, Shape = 4, MoveToolbar = 5 };
  struct hover {
    Rect rect;
    std::string title;
    bool found = false;
  };
  struct dragState {
    dragKind kind = dragKind::None;
    Point start, current;
    Rect baseRect;
    std::vector<Point> points;
    Handle handle = 0;
    Shape preview;
    bool hasPreview = false;
  };
  struct completionResult {
    const Image* img;
    Rect rect;
  };

  Color color() const { return paletteAt(colorIndex_); }
  double width() const { return strokeWidthAt(widthIndex_); }
  Rect screenFor(Point p) const;
  void refresh();
  void updateHover();
  void moveTo(double x, double y);
  void dragTo(double x, double y);
  void startShape(Point p);
  std::optional<Shape> makeShape(ToolKind tool, Point a, Point b) const;
  void clickSelection(Point p);
  void clearSelection();
  void invalidateCompletion();
  void handleToolbar(const ToolbarButtonKind& k);
  void shortcut(uint32_t code);
  void handleRune(uint32_t rune);
  void beginText(Point p);
  void discardText();
  void commitText();
  void copyOut(ResultKind kind);
  void finish();
  void cancel();
  Rect effectiveSelection() const;
  std::optional<completionResult> completion();
  ImagePtr exportImage();
  Frame render();
  void drawMagnifier(surface& s);
  bool litMatches(const surface& sf, const Rect& sel) const;
  static void copyLit(surface& sf, const Bytes& bg, const Bytes& lit, const PxRange& S);

  Rect canvas_;
  std::vector<Shot> shots_;
  std::string mode_;
  TextEngine* text_;
  Picker* pick_;
  RegionSource* region_;
  canvasModel model_;
  // Memory of the frames and exports handed out: the host's last frame comes back for the next.
  std::shared_ptr<detail::Recycler> frames_ = std::make_shared<detail::Recycler>(3);
  Doc doc_;
  ToolKind tool_ = ToolKind::Pointer;
  int colorIndex_ = 0;
  int widthIndex_ = 1;
  double textSize_ = 20;
  bool hasSelection_ = false;
  Rect selection_;
  bool pickDerived_ = false;
  ImagePtr compImg_;
  Rect compRect_;
  Rect compKey_;
  bool compTried_ = false;
  std::optional<ToolbarModel> toolbar_;
  std::optional<Point> toolbarOrigin_;
  hover hov_;
  hover dragHov_;
  Point cursor_;
  dragState drag_;
  std::string hint_;
  int numberCounter_ = 0;
  bool textActive_ = false;
  std::string textBuf_;
  Point textOrigin_;
  Color textColor_;
  double textFontSize_ = 20;
  ResultKind result_ = ResultKind::Done;
  bool finished_ = false;
  double renderScale_ = 1;
  uint32_t pendingHigh_ = 0;  // a UTF-16 high surrogate waiting for its low half
};

std::unique_ptr<Session> NewSession(Rect canvas, std::vector<Shot> shots, std::string mode, TextEngine* text,
                                    Picker* pick, RegionSource* region);

// "W × H" with the sides rounded to integers.
std::string sizeLabel(const Rect& r);
void drawTag(surface& s, TextEngine* text, const std::string& str, Color textColor, double x, double y,
             double size, Color bg);
void drawHint(surface& s, TextEngine* text, const std::string& str, const Rect& screen);

struct FrameSize {
  int64_t w, h;
  double scale;
};
// Device size and scale of a frame of the canvas, at most 64,000,000 pixels.
FrameSize frameSize(const Rect& canvas, double renderScale);

}  // namespace shotwin

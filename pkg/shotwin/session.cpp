/*
 * Turns pointer, wheel and keyboard input into a selected rectangle, a list of drawn shapes and
 * one final result. A press decides the kind of drag, movement updates it through dragTo, and the
 * release commits it and resets the drag state. The toolbar is derived from selection and drag, so
 * code that changes either calls refresh afterwards, and presses are tested against the toolbar
 * last laid out. An open text entry takes characters and keys before tools and shortcuts do. Once
 * finished_ is set, the input handlers return without effect.
 */
#include "pkg/shotwin/session.h"

#include <algorithm>
#include <cmath>

#include "pkg/base/text.h"
#include "pkg/shotwin/texts.h"

namespace shotwin {

std::array<uint8_t, 4> Frame::BGRAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= W || y >= H || !Pix.data()) return {0, 0, 0, 0};
  // The factors are widened before multiplying, so the offset of a large frame can't overflow int.
  const uint8_t* p = Pix.data() + size_t(y) * size_t(Stride) + size_t(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

void Doc::Add(Shape s) {
  shapes_.push_back(std::move(s));
  // A new shape ends the redo chain, so Redo can't bring back shapes undone before it.
  redo_.clear();
}

void Doc::Undo() {
  if (shapes_.empty()) return;
  redo_.push_back(std::move(shapes_.back()));
  shapes_.pop_back();
}

void Doc::Redo() {
  if (redo_.empty()) return;
  shapes_.push_back(std::move(redo_.back()));
  redo_.pop_back();
}

std::unique_ptr<Session> NewSession(Rect canvas, std::vector<Shot> shots, std::string mode, TextEngine* text,
                                    Picker* pick, RegionSource* region) {
  return std::make_unique<Session>(canvas, std::move(shots), std::move(mode), text, pick, region);
}

Session::Session(Rect canvas, std::vector<Shot> shots, std::string mode, TextEngine* text, Picker* pick,
                 RegionSource* region)
    : shots_(std::move(shots)), mode_(std::move(mode)), text_(text), pick_(pick), region_(region) {
  canvas = canvas.Normalized();
  // A canvas that is empty or not finite becomes a 1 by 1 rectangle, so the centre taken below is
  // a usable point.
  if (!finiteRect(canvas) || canvas.Empty()) canvas = {0, 0, 1, 1};
  canvas_ = canvas;
  cursor_ = {canvas_.MidX(), canvas_.MidY()};
  if (mode_.empty()) mode_ = "region";
  model_ = canvasModel(canvas_, shots_);
  // Needs model_ and cursor_ set first: the scale is the one at the canvas centre.
  renderScale_ = model_.scaleAt(cursor_.X, cursor_.Y);
  if (mode_ == "screen") {
    // The display under the canvas centre is selected at once. If the centre lies on no display,
    // the session starts without a selection.
    if (const Shot* s = model_.shotContaining(cursor_.X, cursor_.Y)) {
      hasSelection_ = true;
      selection_ = s->Rect.Normalized();
    }
  } else if (mode_ == "window") {
    hint_ = texts::HintWindow;
  } else {
    hint_ = texts::HintRegion;
  }
  refresh();
}

Rect Session::screenFor(Point p) const {
  if (const Shot* s = model_.shotContaining(p.X, p.Y)) return s->Rect.Normalized();
  return canvas_;
}

void Session::refresh() {
  // The toolbar is hidden while a new selection is being drawn. Otherwise it is laid out for the
  // display under the selection's centre, or for the whole canvas if there is none.
  if (hasSelection_ && !selection_.Empty() && drag_.kind != dragKind::NewSelection) {
    Rect sel = selection_.Normalized();
    toolbar_ = ToolbarLayout(toolbarOrigin_, sel, screenFor({sel.MidX(), sel.MidY()}));
  } else {
    toolbar_.reset();
  }
}

void Session::updateHover() {
  // The picker is asked only while nothing is selected or dragged; in the other cases the old
  // hover is dropped.
  if (!hasSelection_ && drag_.kind == dragKind::None && pick_) {
    PickResult r = pick_->Pick(cursor_.X, cursor_.Y);
    if (r.Found && finiteRect(r.Rect)) {
      hov_ = {r.Rect, std::move(r.Title), true};
      return;
    }
  }
  hov_ = hover{};
}

void Session::moveTo(double x, double y) {
  // A plain move during a drag counts as a drag step, so the drag advances whichever of the two
  // events arrives.
  if (drag_.kind != dragKind::None) {
    dragTo(x, y);
    return;
  }
  cursor_ = {x, y};
  updateHover();
}

void Session::MouseMove(bool, bool, bool, double x, double y) {
  if (finished_) return;
  moveTo(x, y);
}

void Session::MouseDown(bool, bool, bool, double x, double y) {
  if (finished_) return;
  const Point p{x, y};
  // Brings cursor_ and hov_ up to date for this point before the press is judged; dragHov_ is
  // copied from hov_ below.
  moveTo(x, y);
  // A click with a text entry open only commits the text; it neither draws nor selects.
  if (textActive_) {
    commitText();
    return;
  }
  // Tested before the selection, so a toolbar lying over it gets the press. Buttons act on the
  // press, while the move handle and the gaps between buttons start a toolbar drag.
  if (toolbar_ && toolbar_->Frame.Contains(p)) {
    auto hit = toolbar_->Hit(x, y);
    if (hit && hit->Kind != ButtonKind::MoveHandle) {
      handleToolbar(*hit);
      return;
    }
    drag_ = dragState{};
    drag_.kind = dragKind::MoveToolbar;
    drag_.start = drag_.current = p;
    drag_.baseRect = toolbar_->Frame;
    return;
  }
  if (hasSelection_) {
    // Handles come before the interior, so a press where the two overlap resizes instead of moving
    // or drawing.
    if (auto h = HitHandle(p, selection_)) {
      drag_ = dragState{};
      drag_.kind = dragKind::Resize;
      drag_.start = drag_.current = p;
      drag_.baseRect = selection_;
      drag_.handle = *h;
      return;
    }
    if (selection_.Contains(p)) {
      if (tool_ == ToolKind::Pointer) {
        drag_ = dragState{};
        drag_.kind = dragKind::MoveSelection;
        drag_.start = drag_.current = p;
        drag_.baseRect = selection_;
      } else if (tool_ == ToolKind::Text) {
        beginText(p);
      } else {
        startShape(p);
      }
      return;
    }
  }
  // Reached without a selection or with a press outside it. The old selection stays until the
  // first movement or the release. The hover is kept in dragHov_ because dragTo clears hov_, and a
  // release that counts as a click still needs it.
  drag_ = dragState{};
  drag_.kind = dragKind::NewSelection;
  drag_.start = drag_.current = p;
  dragHov_ = hov_;
}

std::optional<Shape> Session::makeShape(ToolKind tool, Point a, Point b) const {
  Shape s;
  switch (tool) {
    case ToolKind::Rect:
    case ToolKind::Ellipse:
      s.Kind = tool == ToolKind::Rect ? ShapeKind::Rect : ShapeKind::Ellipse;
      s.Rect = RectFrom(a, b);
      s.Color = color();
      s.Width = width();
      return s;
    case ToolKind::Arrow:
      s.Kind = ShapeKind::Arrow;
      s.From = a, s.To = b;
      s.Color = color();
      s.Width = width();
      return s;
    case ToolKind::Mosaic:
      s.Kind = ShapeKind::Mosaic;
      s.Rect = RectFrom(a, b);
      return s;
    default:
      // Tools that are not defined by two points give no shape, and the callers leave the preview
      // as it was.
      return std::nullopt;
  }
}

void Session::startShape(Point p) {
  drag_ = dragState{};
  drag_.kind = dragKind::Shape;
  drag_.start = drag_.current = p;
  drag_.points = {p};
  Shape s;
  if (tool_ == ToolKind::Pen || tool_ == ToolKind::Highlighter) {
    s.Kind = ShapeKind::Stroke;
    s.Points = {p};
    s.Color = color();
    s.Width = width();
    s.Highlight = tool_ == ToolKind::Highlighter;
  } else if (tool_ == ToolKind::Number) {
    // The number is taken at the press. Dragging does not move the marker, since makeShape returns
    // nothing for this tool.
    ++numberCounter_;
    s.Kind = ShapeKind::Number;
    s.Center = p;
    s.Index = numberCounter_;
    s.Radius = 14;
    s.Color = color();
  } else if (auto m = makeShape(tool_, p, p)) {
    s = std::move(*m);
  } else {
    // hasPreview stays false here, so the release adds no shape.
    return;
  }
  drag_.preview = std::move(s);
  drag_.hasPreview = true;
}

void Session::MouseDragged(double x, double y) {
  if (finished_) return;
  dragTo(x, y);
}

void Session::dragTo(double x, double y) {
  const Point p{x, y};
  cursor_ = p;
  if (drag_.kind == dragKind::None) return;
  drag_.current = p;
  switch (drag_.kind) {
    case dragKind::NewSelection:
      selection_ = RectFrom(drag_.start, p);
      hasSelection_ = true;
      hov_ = hover{};
      break;
    case dragKind::MoveSelection:
      // Measured from the rectangle at the press, not from the last step, so errors don't add up:
      // base X 100, press at 150 and pointer at 180 give 130. Clamping to the canvas waits for the
      // release.
      selection_ = drag_.baseRect.Offset(p.X - drag_.start.X, p.Y - drag_.start.Y);
      break;
    case dragKind::Resize:
      selection_ = ResizeRect(drag_.handle, drag_.baseRect, p);
      break;
    case dragKind::Shape:
      if (tool_ == ToolKind::Pen || tool_ == ToolKind::Highlighter) {
        drag_.points.push_back(p);
        Shape s;
        s.Kind = ShapeKind::Stroke;
        // The stroke is rebuilt from all points so far with the current colour and width, so a
        // width changed by the wheel in mid-drag applies to the whole stroke.
        s.Points = drag_.points;
        s.Color = color();
        s.Width = width();
        s.Highlight = tool_ == ToolKind::Highlighter;
        drag_.preview = std::move(s);
        drag_.hasPreview = true;
      } else if (auto m = makeShape(tool_, drag_.start, p)) {
        drag_.preview = std::move(*m);
        drag_.hasPreview = true;
      }
      break;
    case dragKind::MoveToolbar:
      toolbarOrigin_ = Point{drag_.baseRect.X + (p.X - drag_.start.X), drag_.baseRect.Y + (p.Y - drag_.start.Y)};
      break;
    case dragKind::None:
      break;
  }
  refresh();
}

void Session::invalidateCompletion() {
  compImg_.reset();
  compRect_ = {};
  compKey_ = {};
  // Lets completion ask the region source again, even for the same rectangle.
  compTried_ = false;
}

void Session::clearSelection() {
  hasSelection_ = false;
  selection_ = {};
  pickDerived_ = false;
}

void Session::clickSelection(Point p) {
  if (dragHov_.found) {
    // Only the part on the canvas counts, and it must exceed 4 both ways. A window 200 wide at X
    // -197 on a canvas starting at 0 leaves 3, so the click falls through to the display.
    Rect c = dragHov_.rect.Normalized().Intersect(canvas_);
    if (!c.Empty() && c.W > 4 && c.H > 4) {
      hasSelection_ = true;
      selection_ = c;
      // This flag allows completion to fetch the content of the picked rectangle.
      pickDerived_ = true;
      return;
    }
  }
  if (const Shot* s = model_.shotContaining(p.X, p.Y)) {
    hasSelection_ = true;
    selection_ = s->Rect.Normalized();
    pickDerived_ = false;
    return;
  }
  clearSelection();
}

void Session::MouseUp(bool, bool, bool, double x, double y) {
  if (finished_) return;
  const Point p{x, y};
  switch (drag_.kind) {
    case dragKind::None:
      drag_ = dragState{};
      return;
    case dragKind::NewSelection: {
      Rect r = RectFrom(drag_.start, p);
      // Too small in either direction means a click: 5 by 300 is a click, 6 by 6 a selection.
      if (r.W < 6 || r.H < 6) {
        clickSelection(p);
      } else {
        hasSelection_ = true;
        selection_ = ClampRect(r, canvas_);
        pickDerived_ = false;
      }
      // Hint, cached completion and toolbar place belonged to the previous selection.
      hint_.clear();
      invalidateCompletion();
      toolbarOrigin_.reset();
      break;
    }
    case dragKind::MoveSelection:
    case dragKind::Resize:
      if (hasSelection_) selection_ = ClampRect(selection_, canvas_);
      break;
    case dragKind::Shape:
      if (drag_.hasPreview) doc_.Add(drag_.preview);
      break;
    case dragKind::MoveToolbar:
      // Stores where the layout put the toolbar, which may differ from the place the pointer asked
      // for.
      if (toolbar_) toolbarOrigin_ = Point{toolbar_->Frame.X, toolbar_->Frame.Y};
      break;
  }
  // Must come before refresh, which shows no toolbar while the drag kind is NewSelection.
  drag_ = dragState{};
  dragHov_ = hover{};
  refresh();
}

void Session::RightClick(double x, double y) {
  if (finished_) return;
  // The first right click drops the selection, the next one cancels. moveTo runs after the
  // clearing so that the hover can be looked up again at once.
  if (hasSelection_) {
    clearSelection();
    invalidateCompletion();
    hint_.clear();
    moveTo(x, y);
    refresh();
    return;
  }
  cancel();
}

void Session::Wheel(int steps, double x, double y) {
  if (finished_) return;
  cursor_ = {x, y};
  if (steps == 0) return;
  if (textActive_ || tool_ == ToolKind::Text) {
    textSize_ = std::clamp(textSize_ + steps, 8.0, 96.0);
  } else {
    int n = int(StrokeWidths.size());
    // One event moves one width whatever the size of steps. Adding n before the second remainder
    // makes the index wrap downwards too: from 0, -1 becomes n - 1.
    int i = std::clamp(widthIndex_, 0, n - 1) + (steps > 0 ? 1 : -1);
    widthIndex_ = (i % n + n) % n;
  }
  refresh();
}

void Session::Char(uint32_t rune) {
  if (finished_) return;
  // Input arrives as UTF-16 units. A high surrogate waits in pendingHigh_ for its low half; if
  // another high one comes first, the waiting one is replaced by U+FFFD.
  if (rune >= 0xD800 && rune <= 0xDBFF) {
    if (pendingHigh_) handleRune(0xFFFD);
    pendingHigh_ = rune;
    return;
  }
  if (rune >= 0xDC00 && rune <= 0xDFFF) {
    if (pendingHigh_) {
      // D83D then DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      rune = 0x10000 + ((pendingHigh_ - 0xD800) << 10) + (rune - 0xDC00);
      pendingHigh_ = 0;
    } else {
      rune = 0xFFFD;
    }
  } else if (pendingHigh_) {
    pendingHigh_ = 0;
    handleRune(0xFFFD);
    if (finished_) return;
  }
  if (rune > 0x10FFFF) rune = 0xFFFD;
  handleRune(rune);
}

void Session::handleRune(uint32_t rune) {
  if (!textActive_) {
    shortcut(rune);
    return;
  }
  // Control codes are not text; Return, Backspace and Escape reach the entry through KeyDown.
  if (rune >= 32 && rune != 127) text::AppendUTF8(textBuf_, char32_t(rune));
}

void Session::shortcut(uint32_t code) {
  // The digits 1 to 8 choose colours 0 to 7.
  if (code >= 49 && code <= 56) {
    colorIndex_ = int(code - 49);
    refresh();
    return;
  }
  ToolKind t;
  // Setting bit 0x20 lower-cases an ASCII letter, so 0x52 (R) becomes 0x72 (r) and key codes and
  // typed characters share one table.
  switch (code | 0x20) {
    case 'a': t = ToolKind::Arrow; break;
    case 'b': t = ToolKind::Pen; break;
    case 'h': t = ToolKind::Highlighter; break;
    case 'm': t = ToolKind::Mosaic; break;
    case 'n': t = ToolKind::Number; break;
    case 'o': t = ToolKind::Ellipse; break;
    case 'r': t = ToolKind::Rect; break;
    case 't': t = ToolKind::Text; break;
    case 'v': t = ToolKind::Pointer; break;
    case 'p': copyOut(ResultKind::Pin); return;
    default: return;
  }
  tool_ = t;
  refresh();
}

void Session::KeyDown(int vk, bool, bool ctrl, bool shift) {
  if (finished_) return;
  if (textActive_) {
    switch (vk) {
      case VkBack:
        if (!textBuf_.empty()) {
          // Steps back over UTF-8 continuation bytes to remove a whole code point: for E2 82 AC, i
          // goes from 2 to 0 and all three bytes go.
          size_t i = textBuf_.size() - 1;
          while (i > 0 && (static_cast<unsigned char>(textBuf_[i]) & 0xC0) == 0x80) --i;
          textBuf_.resize(i);
        }
        break;
      case VkReturn: commitText(); break;
      case VkEscape:
        discardText();
        refresh();
        break;
      default: break;
    }
    // Other keys stop here, so shortcuts can't fire during typing.
    return;
  }
  switch (vk) {
    case VkBack:
    case VkDelete:
      doc_.Undo();
      refresh();
      return;
    case VkReturn: finish(); return;
    case VkEscape:
      if (hasSelection_) {
        clearSelection();
        invalidateCompletion();
        hint_.clear();
        refresh();
      } else {
        cancel();
      }
      return;
    default: break;
  }
  if (ctrl) {
    if (vk == 'C') copyOut(ResultKind::Copy);
    else if (vk == 'S') copyOut(ResultKind::Save);
    else if (vk == 'Z' && shift) doc_.Redo(), refresh();
    else if (vk == 'Z') doc_.Undo(), refresh();
    else if (vk == 'Y') doc_.Redo(), refresh();
    // Unknown Ctrl combinations end here too, so Ctrl+R does not pick the rectangle tool.
    return;
  }
  if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) shortcut(uint32_t(vk));
}

void Session::handleToolbar(const ToolbarButtonKind& k) {
  switch (k.Kind) {
    case ButtonKind::Tool: tool_ = k.Tool; break;
    case ButtonKind::Color:
      if (k.Index >= 0 && k.Index < int(Palette.size())) colorIndex_ = k.Index;
      break;
    case ButtonKind::Width:
      if (k.Index >= 0 && k.Index < int(StrokeWidths.size())) widthIndex_ = k.Index;
      break;
    case ButtonKind::Undo: doc_.Undo(); break;
    case ButtonKind::Redo: doc_.Redo(); break;
    // The cases that return skip refresh, because copyOut ends the session.
    case ButtonKind::Copy: copyOut(ResultKind::Copy); return;
    case ButtonKind::Save: copyOut(ResultKind::Save); return;
    case ButtonKind::Pin: copyOut(ResultKind::Pin); return;
    case ButtonKind::Cancel: cancel(); return;
    case ButtonKind::Done: finish(); return;
    case ButtonKind::MoveHandle: return;
  }
  refresh();
}

void Session::beginText(Point p) {
  textActive_ = true;
  textBuf_.clear();
  textOrigin_ = p;
  // Colour and size are fixed when the entry opens; later changes apply to the next one.
  textColor_ = color();
  textFontSize_ = textSize_;
  pendingHigh_ = 0;
}

void Session::discardText() {
  textActive_ = false;
  textBuf_.clear();
  pendingHigh_ = 0;
}

void Session::commitText() {
  if (!textActive_) return;
  // A high surrogate still waiting for its partner is kept as U+FFFD.
  if (pendingHigh_) text::AppendUTF8(textBuf_, 0xFFFD);
  // The text is moved out first because discardText clears the buffer.
  std::string typed = std::move(textBuf_);
  discardText();
  // Blank text adds no shape, but other text keeps its surrounding spaces.
  if (!text::Trim(typed).empty()) {
    Shape s;
    s.Kind = ShapeKind::Text;
    s.Origin = textOrigin_;
    s.Text = std::move(typed);
    s.Color = textColor_;
    s.Size = textFontSize_;
    doc_.Add(std::move(s));
  }
  refresh();
}

void Session::copyOut(ResultKind kind) {
  ImagePtr img = Export();
  // A failed export also ends the session, with Error as its result.
  result_ = img ? kind : ResultKind::Error;
  finished_ = true;
}

void Session::finish() {
  if (textActive_) {
    commitText();
    return;
  }
  copyOut(ResultKind::Done);
}

void Session::cancel() {
  if (textActive_) {
    discardText();
    refresh();
    return;
  }
  result_ = ResultKind::Cancel;
  finished_ = true;
}

bool Session::Cursor() const { return !(toolbar_ && toolbar_->Frame.Contains(cursor_)); }

void Session::SetSelection(const Rect& r) {
  invalidateCompletion();
  // A rectangle set from outside was not picked by a click, so completion stays off for it.
  pickDerived_ = false;
  if (r.Empty()) {
    clearSelection();
  } else {
    hasSelection_ = true;
    selection_ = r.Normalized();
  }
  refresh();
}

Rect Session::effectiveSelection() const {
  // Falls back from the selection to the display under the cursor, then to the whole canvas.
  if (hasSelection_ && !selection_.Empty()) return selection_.Normalized();
  if (const Shot* s = model_.shotContaining(cursor_.X, cursor_.Y)) return s->Rect.Normalized();
  return canvas_;
}

std::optional<Session::completionResult> Session::completion() {
  if (!pickDerived_ || !region_ || !hasSelection_) return std::nullopt;
  Rect sel = selection_.Normalized();
  if (sel.Empty()) return std::nullopt;
  // The answer is cached per rectangle, failure included, so repeated calls don't ask again.
  // Moving or resizing changes the key and causes a new request. The returned pointer refers to
  // the image held in compImg_, so use it before the cache is next reset.
  if (compTried_ && compKey_ == sel) {
    if (compImg_) return completionResult{compImg_.get(), compRect_};
    return std::nullopt;
  }
  // Set before the request so that a null answer is remembered as well.
  compTried_ = true;
  compKey_ = sel;
  compImg_.reset();
  compRect_ = {};
  double scale = model_.scaleAt(sel.MidX(), sel.MidY());
  ImagePtr img = region_->CompleteRegion(sel, scale);
  if (!img) return std::nullopt;
  compImg_ = std::move(img);
  compRect_ = sel;
  return completionResult{compImg_.get(), compRect_};
}

}  // namespace shotwin

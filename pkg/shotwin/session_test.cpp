#include "pkg/shotwin/session.h"

#include <gtest/gtest.h>

#include <limits>

#include "pkg/shotwin/session_fixture_test.h"
#include "pkg/shotwin/texts.h"

namespace shotwin {
namespace {

using testutil::SessionTest;

void ExpectSel(const Session& s, const Rect& want) {
  auto sel = s.Selection();
  ASSERT_TRUE(sel.has_value());
  EXPECT_DOUBLE_EQ(sel->X, want.X);
  EXPECT_DOUBLE_EQ(sel->Y, want.Y);
  EXPECT_DOUBLE_EQ(sel->W, want.W);
  EXPECT_DOUBLE_EQ(sel->H, want.H);
}

TEST_F(SessionTest, Creation) {
  auto r = make("");
  EXPECT_EQ(r->Hint(), texts::HintRegion);
  EXPECT_FALSE(r->Selection());
  EXPECT_EQ(r->Toolbar(), nullptr);
  EXPECT_EQ(r->Tool(), ToolKind::Pointer);
  EXPECT_EQ(r->WidthIndex(), 1);
  EXPECT_EQ(r->TextSizeNext(), 20);
  EXPECT_EQ(r->RenderScale(), 1);  // the centre (1600, 540) lies on display A
  EXPECT_EQ(make("window")->Hint(), texts::HintWindow);
  auto s = make("screen");
  EXPECT_TRUE(s->Hint().empty());
  ExpectSel(*s, {0, 0, 1920, 1080});
  EXPECT_NE(s->Toolbar(), nullptr);
  // A bad canvas becomes (0, 0, 1, 1); without shots "screen" selects nothing.
  auto bad = NewSession({std::numeric_limits<double>::quiet_NaN(), 0, 5, 5}, {}, "screen", nullptr, nullptr, nullptr);
  EXPECT_EQ(bad->Canvas(), (Rect{0, 0, 1, 1}));
  EXPECT_FALSE(bad->Selection());
  auto flipped = NewSession({100, 50, -100, -50}, {}, "", nullptr, nullptr, nullptr);
  EXPECT_EQ(flipped->Canvas(), (Rect{0, 0, 100, 50}));
}

TEST_F(SessionTest, ClickVersusDrag) {
  struct Case {
    Point a, b;
    Rect want;
  } cases[] = {
      {{100, 100}, {105, 300}, {0, 0, 1920, 1080}},    // under 6 wide: a click on display A
      {{100, 100}, {300, 105.9}, {0, 0, 1920, 1080}},  // under 6 high
      {{100, 100}, {106, 106}, {100, 100, 6, 6}},      // 6 both ways: drawn
      {{300, 300}, {100, 200}, {100, 200, 200, 100}},  // dragged up and left
      {{2000, 10}, {2000, 10}, {1920, 0, 1280, 1024}},
      {{3100, 1050}, {3100, 1050}, {0, 0, 1920, 1080}},  // outside every display: the first
      {{3100, 900}, {3300, 1100}, {3000, 880, 200, 200}},  // reaching outside the canvas: moved back
  };
  for (const Case& c : cases) {
    picker.answer = {};
    auto s = make();
    drag(*s, c.a, c.b);
    ExpectSel(*s, c.want);
    EXPECT_FALSE(s->PickDerived());
    EXPECT_TRUE(s->Hint().empty());
  }
}

TEST_F(SessionTest, WindowDerivedClick) {
  struct Case {
    Rect hovered;
    bool found;
    Rect want;
    bool derived;
  } cases[] = {
      {{50, 60, 400, 300}, true, {50, 60, 400, 300}, true},
      {{-100, 10, 300, 200}, true, {0, 10, 200, 200}, true},         // clipped to the canvas
      {{450, 360, -400, -300}, true, {50, 60, 400, 300}, true},      // normalised
      {{-100, 10, 104.5, 200}, true, {0, 10, 4.5, 200}, true},       // 4.5 wide: still a window
      {{-100, 10, 104, 200}, true, {0, 0, 1920, 1080}, false},       // 4 wide: the display
      {{50, 60, 400, 300}, false, {0, 0, 1920, 1080}, false},        // nothing hovered
  };
  for (const Case& c : cases) {
    picker.answer = {c.hovered, "Editor", c.found};
    auto s = make();
    s->MouseMove(false, false, false, 100, 100);
    click(*s, 100, 100);
    ExpectSel(*s, c.want);
    EXPECT_EQ(s->PickDerived(), c.derived);
  }
  // A non-finite rectangle counts as nothing found.
  picker.answer = {{0, 0, std::numeric_limits<double>::infinity(), 5}, "x", true};
  auto s = make();
  s->MouseMove(false, false, false, 100, 100);
  click(*s, 100, 100);
  EXPECT_FALSE(s->PickDerived());
  // Without a picker every click selects a display.
  auto np = make("region", true, false);
  click(*np, 2500, 100);
  ExpectSel(*np, {1920, 0, 1280, 1024});
}

TEST_F(SessionTest, ClickOutsideASelectionSelectsTheDisplay) {
  picker.answer = {{50, 60, 400, 300}, "Editor", true};
  auto s = make();
  drag(*s, {100, 100}, {300, 300});
  int calls = picker.calls;
  s->MouseMove(false, false, false, 700, 700);
  EXPECT_EQ(picker.calls, calls);  // no hover while a selection exists
  click(*s, 700, 700);
  ExpectSel(*s, {0, 0, 1920, 1080});
  EXPECT_FALSE(s->PickDerived());
  drag(*s, {2000, 100}, {2100, 200});  // on display B, outside the selection: a new one
  ExpectSel(*s, {2000, 100, 100, 100});
}

TEST_F(SessionTest, MoveAndResizeAreClampedOnRelease) {
  auto s = make();
  drag(*s, {100, 100}, {300, 200});
  drag(*s, {150, 150}, {50, 100});  // pointer tool inside: move by (-100, -50)
  ExpectSel(*s, {0, 50, 200, 100});
  s->MouseDown(false, false, false, 150, 100);
  s->MouseDragged(50, 10);  // unclamped while dragging
  ExpectSel(*s, {-100, -40, 200, 100});
  s->MouseUp(false, false, false, 50, 10);
  ExpectSel(*s, {0, 0, 200, 100});
  // Resize by the bottom-right handle, past the top-left corner: flipped, then clamped.
  drag(*s, {200, 100}, {-50, 20});
  ExpectSel(*s, {0, 0, 50, 20});
}

TEST_F(SessionTest, ShapesFromTools) {
  auto s = make();
  drag(*s, {100, 100}, {500, 500});
  struct Case {
    char key;
    ShapeKind kind;
  } cases[] = {{'R', ShapeKind::Rect}, {'O', ShapeKind::Ellipse}, {'A', ShapeKind::Arrow},
               {'M', ShapeKind::Mosaic}, {'B', ShapeKind::Stroke}, {'H', ShapeKind::Stroke}, {'N', ShapeKind::Number}};
  size_t n = 0;
  for (const Case& c : cases) {
    s->KeyDown(c.key, false, false, false);
    click(*s, 200, 200);  // no movement: a zero-size shape, a dot or a marker; one undo step each
    ASSERT_EQ(s->Document().Len(), ++n) << c.key;
    const Shape& sh = s->Document().Shapes().back();
    EXPECT_EQ(sh.Kind, c.kind);
    EXPECT_EQ(sh.Highlight, c.key == 'H');
  }
  EXPECT_EQ(s->Document().Shapes()[0].Rect, (Rect{200, 200, 0, 0}));
  EXPECT_EQ(s->Document().Shapes()[0].Width, 4);
  s->KeyDown(VkBack, false, false, false);
  EXPECT_EQ(s->Document().Len(), n - 1);
  // A pen drag keeps every point; the number tool's marker stays where it was placed.
  s->KeyDown('B', false, false, false);
  drag(*s, {200, 200}, {300, 260});
  EXPECT_EQ(s->Document().Shapes().back().Points.size(), 3u);
  s->KeyDown('N', false, false, false);
  drag(*s, {210, 210}, {300, 300});
  EXPECT_EQ(s->Document().Shapes().back().Center.X, 210);
  // An arrow drag goes from the press to the release.
  s->KeyDown('A', false, false, false);
  drag(*s, {150, 160}, {400, 420});
  EXPECT_EQ(s->Document().Shapes().back().From.X, 150);
  EXPECT_EQ(s->Document().Shapes().back().To.Y, 420);
}

TEST_F(SessionTest, NumberMarkersCountAcrossUndo) {
  auto s = make();
  drag(*s, {100, 100}, {500, 500});
  s->KeyDown('N', false, false, false);
  click(*s, 200, 200);
  click(*s, 220, 200);
  s->KeyDown('Z', false, true, false);
  s->KeyDown('Z', false, true, false);
  s->KeyDown('Y', false, true, false);
  click(*s, 240, 200);
  ASSERT_EQ(s->Document().Len(), 2u);
  EXPECT_EQ(s->Document().Shapes()[0].Index, 1);
  EXPECT_EQ(s->Document().Shapes()[1].Index, 3);
  EXPECT_FALSE(s->Document().CanRedo());  // adding emptied the redo stack
}

TEST_F(SessionTest, UndoRedoKeys) {
  auto s = make();
  drag(*s, {100, 100}, {500, 500});
  s->KeyDown('R', false, false, false);
  drag(*s, {150, 150}, {200, 200});
  drag(*s, {250, 250}, {300, 300});
  s->KeyDown(VkDelete, false, false, false);
  s->KeyDown('Z', false, true, false);
  EXPECT_EQ(s->Document().Len(), 0u);
  s->KeyDown('Z', false, true, true);  // Ctrl+Shift+Z
  EXPECT_EQ(s->Document().Len(), 1u);
  s->KeyDown('Y', false, true, false);
  EXPECT_EQ(s->Document().Len(), 2u);
  s->KeyDown('Y', false, true, false);  // nothing left to redo
  EXPECT_EQ(s->Document().Len(), 2u);
  s->KeyDown('X', false, true, false);  // other Ctrl combinations: nothing
  EXPECT_EQ(s->Tool(), ToolKind::Rect);
}

TEST_F(SessionTest, TextEntry) {
  auto s = make();
  drag(*s, {100, 100}, {500, 500});
  s->KeyDown('T', false, false, false);
  s->Char('t');  // the character of the same key repeats the choice
  EXPECT_EQ(s->Tool(), ToolKind::Text);
  struct Case {
    std::u32string typed;
    int finishKey;  // Enter, or 0 for a press elsewhere
    bool added;
    std::string stored;
  } cases[] = {
      {U"  hi ", VkReturn, true, "  hi "},
      {U" \t\u3000", VkReturn, false, ""},  // white space only
      {U"中a", 0, true, "中a"},
      {U"x\u0007\u007f", VkReturn, true, "x"},  // control characters are ignored
  };
  for (const Case& c : cases) {
    size_t before = s->Document().Len();
    click(*s, 200, 200);
    ASSERT_TRUE(s->Typing());
    for (char32_t ch : c.typed) s->Char(ch);
    if (c.finishKey) {
      s->KeyDown(c.finishKey, false, false, false);
    } else {
      s->MouseDown(false, false, false, 300, 300);  // any press commits and does nothing else
      s->MouseUp(false, false, false, 300, 300);
    }
    EXPECT_FALSE(s->Typing());
    ASSERT_EQ(s->Document().Len(), before + (c.added ? 1 : 0));
    if (c.added) {
      EXPECT_EQ(s->Document().Shapes().back().Text, c.stored);
      EXPECT_EQ(s->Document().Shapes().back().Origin.X, 200);
      EXPECT_EQ(s->Document().Shapes().back().Size, 20);
    }
  }
  // Backspace removes one code point; Esc discards; Delete and letters are ignored while typing.
  click(*s, 200, 200);
  s->Char(U'a');
  s->Char(U'中');
  s->KeyDown(VkBack, false, false, false);
  EXPECT_EQ(s->TypedText(), "a");
  s->KeyDown(VkDelete, false, false, false);
  s->KeyDown('R', false, false, false);
  EXPECT_EQ(s->Tool(), ToolKind::Text);
  size_t before = s->Document().Len();
  s->KeyDown(VkEscape, false, false, false);
  EXPECT_FALSE(s->Typing());
  EXPECT_EQ(s->Document().Len(), before);
  ASSERT_TRUE(s->Selection());  // Esc only closed the entry
}

TEST_F(SessionTest, SurrogateHalvesArePaired) {
  struct Case {
    std::vector<uint32_t> units;
    std::string want;
  } cases[] = {
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xDE00, 'a'}, "\xEF\xBF\xBD" "a"},              // a lone low half
      {{0xD83D, 'a'}, "\xEF\xBF\xBD" "a"},              // a high half followed by a plain character
      {{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {{0xD83D}, "\xEF\xBF\xBD"},                       // still waiting at the commit
      {{0x110000}, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    auto s = make();
    drag(*s, {100, 100}, {500, 500});
    s->KeyDown('T', false, false, false);
    click(*s, 200, 200);
    for (uint32_t u : c.units) s->Char(u);
    s->KeyDown(VkReturn, false, false, false);
    ASSERT_EQ(s->Document().Len(), 1u);
    EXPECT_EQ(s->Document().Shapes()[0].Text, c.want);
  }
}

TEST_F(SessionTest, Wheel) {
  auto s = make();
  struct Step {
    int steps;
    int width;
  } steps[] = {{3, 2}, {1, 0}, {0, 0}, {-1, 2}, {-5, 1}};
  for (const Step& st : steps) {
    s->Wheel(st.steps, 10, 10);
    EXPECT_EQ(s->WidthIndex(), st.width) << st.steps;
  }
  s->KeyDown('T', false, false, false);
  s->Wheel(5, 10, 10);
  EXPECT_EQ(s->TextSizeNext(), 25);
  s->Wheel(200, 10, 10);
  EXPECT_EQ(s->TextSizeNext(), 96);
  s->Wheel(-200, 10, 10);
  EXPECT_EQ(s->TextSizeNext(), 8);
  EXPECT_EQ(s->WidthIndex(), 1);
  // While typing the wheel changes the next entry's size only.
  drag(*s, {100, 100}, {500, 500});
  click(*s, 200, 200);
  s->Char('x');
  s->Wheel(4, 10, 10);
  s->KeyDown(VkReturn, false, false, false);
  EXPECT_EQ(s->Document().Shapes().back().Size, 8);
  EXPECT_EQ(s->TextSizeNext(), 12);
}

TEST_F(SessionTest, EscAndRightClickTwice) {
  for (bool right : {false, true}) {
    auto s = make();
    drag(*s, {100, 100}, {500, 500});
    auto press = [&] {
      if (right) s->RightClick(50, 50);
      else s->KeyDown(VkEscape, false, false, false);
    };
    press();
    EXPECT_FALSE(s->Selection());
    EXPECT_EQ(s->Toolbar(), nullptr);
    EXPECT_FALSE(s->Done().second);
    press();
    EXPECT_EQ(s->Done(), (std::pair{ResultKind::Cancel, true}));
  }
}

TEST_F(SessionTest, EndingsAndExport) {
  // Enter without a selection exports the display under the pointer, at its scale.
  auto s = make();
  s->MouseMove(false, false, false, 2500, 100);
  ImagePtr img = s->Export();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Width(), 1920);
  EXPECT_EQ(img->Height(), 1536);
  s->KeyDown(VkReturn, false, false, false);
  EXPECT_EQ(s->Done(), (std::pair{ResultKind::Done, true}));
  // After the end every input is ignored, while Render still draws.
  s->KeyDown('R', false, false, false);
  click(*s, 100, 100);
  EXPECT_EQ(s->Tool(), ToolKind::Pointer);
  EXPECT_FALSE(s->Selection());
  EXPECT_TRUE(s->Render());

  struct Case {
    int key;
    bool ctrl;
    ResultKind want;
  } cases[] = {{'C', true, ResultKind::Copy}, {'S', true, ResultKind::Save}, {'P', false, ResultKind::Pin}};
  for (const Case& c : cases) {
    auto e = make();
    e->KeyDown(c.key, false, c.ctrl, false);
    EXPECT_EQ(e->Done(), (std::pair{c.want, true}));
  }
  auto p = make();
  p->Char('p');
  EXPECT_EQ(p->Done(), (std::pair{ResultKind::Pin, true}));
}

TEST_F(SessionTest, ExportSizeLimit) {
  struct Case {
    Rect sel;
    int w, h;  // 0: nothing, the result is an error
  } cases[] = {
      {{0, 0, 30000, 1}, 30000, 1},
      {{0, 0, 30000.6, 1}, 0, 0},
      {{0, 0, 0.9, 50}, 0, 0},
      {{10.2, 20.7, 100.6, 50.2}, 101, 50},
  };
  for (const Case& c : cases) {
    auto s = NewSession({0, 0, 40000, 100}, {Shot{{0, 0, 40000, 100}, 1, testutil::SolidImage(2, 2, 1, 2, 3)}},
                        "region", nullptr, nullptr, nullptr);
    s->SetSelection(c.sel);
    ImagePtr img = s->Export();
    if (c.w == 0) {
      EXPECT_FALSE(img) << c.sel.W;
      s->KeyDown(VkReturn, false, false, false);
      EXPECT_EQ(s->Done(), (std::pair{ResultKind::Error, true}));
      continue;
    }
    ASSERT_TRUE(img) << c.sel.W;
    EXPECT_EQ(img->Width(), c.w);
    EXPECT_EQ(img->Height(), c.h);
    for (size_t i = 3; i < img->Pix.size(); i += 4) ASSERT_EQ(img->Pix[i], 255);  // opaque
  }
}

TEST_F(SessionTest, AllocationFailureEndsWithError) {
  auto s = make();
  drag(*s, {100, 100}, {500, 500});
  detail::SetAllocLimit(1000);
  EXPECT_FALSE(s->Render());
  EXPECT_EQ(s->Done(), (std::pair{ResultKind::Error, true}));
  auto e = make();
  drag(*e, {100, 100}, {500, 500});
  EXPECT_FALSE(e->Export());
  EXPECT_EQ(e->Done(), (std::pair{ResultKind::Error, true}));
  auto c = make();
  drag(*c, {100, 100}, {500, 500});
  c->KeyDown('C', false, true, false);
  EXPECT_EQ(c->Done(), (std::pair{ResultKind::Error, true}));
  detail::SetAllocLimit(0);
  EXPECT_TRUE(make()->Render());
}

TEST_F(SessionTest, ToolbarPressesAndDragging) {
  auto s = make();
  drag(*s, {100, 100}, {700, 500});
  const ToolbarModel* tb = s->Toolbar();
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(tb->Frame, (Rect{240, 508, 460, 84}));
  // Buttons: a tool, a colour, a width, then undo.
  struct Case {
    size_t button;
  } cases[] = {{3}, {15}, {21}};
  for (const Case& c : cases) {
    Rect r = s->Toolbar()->Buttons[c.button].Rect;
    click(*s, r.MidX(), r.MidY());
  }
  EXPECT_EQ(s->Tool(), ToolKind::Arrow);
  EXPECT_EQ(s->ColorIndex(), 4);
  EXPECT_EQ(s->WidthIndex(), 2);
  // The pointer over the toolbar asks for the arrow cursor.
  s->MouseMove(false, false, false, 245, 540);
  EXPECT_FALSE(s->Cursor());
  s->MouseMove(false, false, false, 200, 200);
  EXPECT_TRUE(s->Cursor());
  // A press between buttons drags the panel, which keeps its place when the selection moves.
  EXPECT_FALSE(s->Toolbar()->Hit(295, 520));
  drag(*s, {295, 520}, {300, 300});
  EXPECT_EQ(s->Toolbar()->Frame.X, 245);
  EXPECT_EQ(s->Toolbar()->Frame.Y, 288);
  s->KeyDown('V', false, false, false);
  drag(*s, {150, 150}, {160, 160});
  EXPECT_EQ(s->Toolbar()->Frame.X, 245);
  // The grab handle drags it too; a place off the screen is clamped and remembered clamped.
  drag(*s, {250, 300}, {-100, 300});
  EXPECT_EQ(s->Toolbar()->Frame.X, 6);
  // A new selection brings back automatic placement.
  drag(*s, {1000, 100}, {1200, 300});
  EXPECT_EQ(s->Toolbar()->Frame, (Rect{740, 308, 460, 84}));
  // The cancel and done buttons end the session.
  Rect cancel = s->Toolbar()->Buttons[25].Rect;
  click(*s, cancel.MidX(), cancel.MidY());
  EXPECT_EQ(s->Done(), (std::pair{ResultKind::Cancel, true}));
}

TEST_F(SessionTest, SetSelection) {
  auto s = make();
  s->SetSelection({500, 400, -100, -100});
  ExpectSel(*s, {400, 300, 100, 100});
  EXPECT_NE(s->Toolbar(), nullptr);
  s->SetSelection({5, 5, 0, 10});
  EXPECT_FALSE(s->Selection());
  EXPECT_EQ(s->Toolbar(), nullptr);
}

TEST_F(SessionTest, WindowCompletionIsTriedOncePerRectangle) {
  picker.answer = {{100, 100, 200, 100}, "Editor", true};
  region.answer = testutil::SolidImage(200, 100, 255, 0, 0);
  auto s = make();
  s->MouseMove(false, false, false, 150, 150);
  click(*s, 150, 150);
  ASSERT_TRUE(s->PickDerived());
  ASSERT_TRUE(s->Render());
  ASSERT_TRUE(s->Render());
  ImagePtr img = s->Export();
  EXPECT_EQ(region.calls, 1);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Pix[0], 255);  // the window's own content replaces the frozen pixels
  EXPECT_EQ(img->Pix[1], 0);
  // A move keeps the selection window-derived: the new rectangle is tried once.
  drag(*s, {150, 150}, {160, 150});
  s->Render();
  s->Render();
  EXPECT_EQ(region.calls, 2);
  EXPECT_EQ(region.asked.back(), (Rect{110, 100, 200, 100}));
  // A failed attempt is remembered too.
  region.answer = nullptr;
  drag(*s, {160, 150}, {170, 150});
  s->Render();
  EXPECT_FALSE(s->Export() == nullptr);
  EXPECT_EQ(region.calls, 3);
  // A drawn selection is not window-derived: no completion.
  drag(*s, {1000, 100}, {1200, 300});
  s->Render();
  EXPECT_EQ(region.calls, 3);
}

}  // namespace
}  // namespace shotwin

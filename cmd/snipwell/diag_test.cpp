/*
 * Exercises the windowless diagnostic modes in process and judges them by exit code, captured
 * output and the files they leave. The pure helpers for names, padding and export paths are
 * checked from tables. The fixture then feeds the two runners small solid PNG shots from a scratch
 * folder and a fake text engine. The dump's text is parsed back into numbers and checked for
 * consistency, while the self-check's export is decoded and probed pixel by pixel.
 */
#include "cmd/snipwell/diag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "cmd/snipwell/captured_test.h"
#include "pkg/shotwin/fake_text_test.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/png.h"
#include "pkg/sys/png_testing.h"
#include "pkg/sys/testing.h"

namespace snipwell {
namespace {

using shotwin::ButtonKind;
using shotwin::ToolKind;

// The values 42 and 99 are cast into the enums to reach the fallbacks: an unknown tool keeps its
// "tool:" prefix, an unknown button becomes a bare "?".
TEST(ButtonName, EveryKindHasItsName) {
  struct Case {
    shotwin::ToolbarButtonKind kind;
    std::string name;
  };
  const Case cases[] = {
      {{ButtonKind::Tool, ToolKind::Pointer, 0}, "tool:pointer"},
      {{ButtonKind::Tool, ToolKind::Highlighter, 0}, "tool:highlighter"},
      {{ButtonKind::Tool, ToolKind::Mosaic, 0}, "tool:mosaic"},
      {{ButtonKind::Tool, ToolKind(42), 0}, "tool:unknown"},
      {{ButtonKind::Color, ToolKind::Pointer, 3}, "color#3"},
      {{ButtonKind::Width, ToolKind::Pointer, 0}, "width#0"},
      {{ButtonKind::Undo}, "undo"},
      {{ButtonKind::Redo}, "redo"},
      {{ButtonKind::Copy}, "copy"},
      {{ButtonKind::Save}, "save"},
      {{ButtonKind::Pin}, "pin"},
      {{ButtonKind::Cancel}, "cancel"},
      {{ButtonKind::Done}, "done"},
      {{ButtonKind::MoveHandle}, "move(抓手)"},
      {{ButtonKind(99)}, "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(buttonName(c.kind), c.name);
}

// "move(抓手)" tells the three ways of counting apart: it has 8 code points, 12 UTF-8 bytes and 10
// display columns, so padding to 14 must add 6 blanks, not 2 or 4. A text already longer than n,
// such as the 16 characters of "tool:highlighter", comes back uncut.
TEST(PadRight, CountsCodePointsNotBytesOrColumns) {
  EXPECT_EQ(padRight("move(抓手)", 14), "move(抓手)      ");
  EXPECT_EQ(padRight("undo", 14), "undo          ");
  EXPECT_EQ(padRight("tool:highlighter", 14), "tool:highlighter");
  EXPECT_EQ(padRight("", 2), "  ");
}

// A dot in a folder name must not count as an extension, which "C:\t.d\frame" and "/tmp/a.b/frame"
// check for both separators. Only the last dot cuts, so "shot.tar.png" keeps ".tar", and a name
// that is all extension, like ".png", leaves an empty stem.
TEST(ExportPath, CutsTheExtensionOfTheLastElementOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"C:\\t\\frame.png", "C:\\t\\frame-export.png"},
      {"C:\\t.d\\frame", "C:\\t.d\\frame-export.png"},
      {"/tmp/a.b/frame", "/tmp/a.b/frame-export.png"},
      {"shot.tar.png", "shot.tar-export.png"},
      {"frame", "frame-export.png"},
      {"dir/.png", "dir/-export.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(exportPathFor(c.in), c.out) << c.in;
}

using testutil::Captured;

class Diag : public ::testing::Test {
 protected:
  sys::testing::ScratchDir tmp{"snipwell"};
  shotwin::testutil::FakeText text;

  // A solid shot file of w × h pixels covering rect.
  shotArg shot(const shotwin::Rect& rect, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    // The counter gives each shot of a test its own file, so a second call does not overwrite the
    // first.
    std::string p = tmp.dir + "/shot" + std::to_string(n_++) + ".png";
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this helper has to
    // return one.
    EXPECT_TRUE(sys::WriteFileAtomic(p, sys::testing::SolidPNG(w, h, r, g, b, 255)));
    return {rect, p};
  }

 private:
  int n_ = 0;
};

TEST_F(Diag, DumpToolbarPrintsTheFrameAndOneLinePerButton) {
  ASSERT_FALSE(tmp.dir.empty());
  options o;
  // The file has 8 × 6 pixels but covers 800 × 600 units, so the picture stays tiny while there is
  // room for the selection and its toolbar.
  o.shots = {shot({0, 0, 800, 600}, 8, 6, 1, 2, 3)};
  Captured c;
  ASSERT_EQ(runDumpToolbar({100, 100, 300, 200}, o, &text, c.io), 0) << c.err;
  EXPECT_EQ(c.err, "");
  std::vector<std::string> lines;
  // Splits at each newline. Text after the last newline would be dropped silently, which is why
  // the output is also required to end in one.
  for (size_t at = 0, nl; (nl = c.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(c.out.substr(at, nl - at));
  ASSERT_GT(lines.size(), 2u) << c.out;
  EXPECT_EQ(c.out.back(), '\n');
  int fx, fy, fw, fh;
  // sscanf returns the number of fields it converted, so 4 proves that the whole frame was read
  // before its values are used.
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "toolbar frame=%d,%d,%d,%d", &fx, &fy, &fw, &fh), 4) << lines[0];
  EXPECT_EQ(fw, 460);
  EXPECT_EQ(fh, 84);
  std::vector<std::string> names;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_TRUE(l.starts_with("  ")) << l;
    // The search finds the blank directly before "center=", so the slice from column 2 up to it is
    // the name with all its padding.
    const size_t centre = l.find(" center=");
    ASSERT_NE(centre, std::string::npos) << l;
    const std::string name = l.substr(2, centre - 2);
    // Cutting at the first blank gives the bare name; padding it again must reproduce the slice,
    // which proves the column width without listing the buttons here.
    names.push_back(name.substr(0, name.find(' ')));
    EXPECT_EQ(name, padRight(names.back(), 14)) << l;
    int cx, cy, x, y, w, h;
    ASSERT_EQ(std::sscanf(l.c_str() + centre, " center=%d,%d rect=%d,%d,%d,%d", &cx, &cy, &x, &y, &w, &h), 6) << l;
    // Integer halves: a button at x = 10 that is 25 wide has its centre at 22.
    EXPECT_EQ(cx, x + w / 2) << l;
    EXPECT_EQ(cy, y + h / 2) << l;
    EXPECT_TRUE(x >= fx && y >= fy && x + w <= fx + fw && y + h <= fy + fh) << "inside the frame: " << l;
  }
  EXPECT_EQ(names.front(), "tool:pointer");
  EXPECT_NE(std::find(names.begin(), names.end(), "move(抓手)"), names.end()) << c.out;
  // Seven blanks in all: six pad the 8 code points to 14 and one separates the columns.
  EXPECT_NE(c.out.find("  move(抓手)       center="), std::string::npos) << "14 code points, then the blank";
}

// Both failures give exit code 30 and one message. The first has a shot but a selection without
// area, the second a proper selection but no shot, so each reaches its own message.
TEST_F(Diag, DumpToolbarErrors) {
  ASSERT_FALSE(tmp.dir.empty());
  options o;
  o.shots = {shot({0, 0, 800, 600}, 8, 6, 1, 2, 3)};
  Captured c;
  EXPECT_EQ(runDumpToolbar({100, 100, 0, 0}, o, &text, c.io), 30);
  EXPECT_EQ(c.err, "CorvaneShot: 该选区下没有工具条（选区为空？）\n");
  EXPECT_EQ(c.out, "");

  Captured none;
  EXPECT_EQ(runDumpToolbar({100, 100, 300, 200}, options{}, &text, none.io), 30);
  EXPECT_EQ(none.err, "CorvaneShot: 没有 --shot，没图可标注\n");
}

// Answers every point with the same window.
struct FixedPicker : shotwin::Picker {
  int picks = 0;
  shotwin::PickResult Pick(double, double) override {
    ++picks;
    return {{10, 10, 100, 100}, "win", true};
  }
};

TEST_F(Diag, SelfCheckDrawsARectangleInTheScriptedSelectionAndExportsIt) {
  ASSERT_FALSE(tmp.dir.empty());
  options o;
  // One pixel per unit with the origin at 0,0, so canvas coordinates are also pixel coordinates of
  // the frame. The solid blue makes anything drawn on top show up as another colour.
  o.shots = {shot({0, 0, 400, 300}, 400, 300, 0, 0, 255)};
  o.selfcheck = tmp.dir + "/frame.png";
  FixedPicker pick;
  bool prepared = false;
  Captured c;
  // The callback only sets a flag, which shows that the set-up step did run on the successful
  // path.
  ASSERT_EQ(runSelfCheck(o, {&text, &pick, [&] { prepared = true; }}, c.io), 0) << c.err;
  EXPECT_TRUE(prepared);
  const std::string exportPath = tmp.dir + "/frame-export.png";
  EXPECT_EQ(c.out, "selfcheck ok canvas=0,0,400,300 toolbar=true out=" + o.selfcheck + " export=" + exportPath + "\n");
  EXPECT_EQ(c.err, "");

  auto frame = sys::DecodePNG(*sys::ReadFile(o.selfcheck), 4096);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 400);
  EXPECT_EQ(frame->height, 300);
  // Selection (72, 48)-(288, 186); the rectangle from (112, 88) to (292, 198).
  auto exported = sys::DecodePNG(*sys::ReadFile(exportPath), 4096);
  ASSERT_TRUE(exported);
  // The export is cropped to the selection: 288 - 72 = 216 wide and 186 - 48 = 138 high, while the
  // frame above keeps the full canvas size.
  EXPECT_EQ(exported->width, 216);
  EXPECT_EQ(exported->height, 138);
  // Pixels are four bytes each in rows without padding. The sums are done in size_t before the
  // pointer is moved.
  auto at = [&](int x, int y) {
    const uint8_t* p = exported->pix.data() + (size_t(y) * size_t(exported->width) + size_t(x)) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Export coordinates are canvas coordinates minus (72, 48), so this is canvas (77, 53), inside
  // the selection but outside the rectangle.
  EXPECT_EQ(at(5, 5), (std::array<int, 4>{0, 0, 255, 255})) << "the shot itself";
  // The rectangle's left edge at canvas x = 112 lands at 112 - 72 = 40. Its right and bottom
  // sides, at 292 and 198, lie beyond the selection and are cropped away, so the left side is the
  // one probed.
  EXPECT_NE(at(40, 80), (std::array<int, 4>{0, 0, 255, 255})) << "the rectangle's left edge";
  // Twenty pixels right of the edge the blue must be untouched: the rectangle is an outline, not a
  // fill.
  EXPECT_EQ(at(60, 80), (std::array<int, 4>{0, 0, 255, 255})) << "inside the rectangle";
}

// The cases fail at successive stages: before the set-up callback, while loading a shot, and when
// writing the frame. The prepared flag records on which side of the callback each one stopped.
TEST_F(Diag, SelfCheckFailures) {
  ASSERT_FALSE(tmp.dir.empty());
  struct Case {
    const char* name;
    options o;
    std::string err;
    bool prepared;
  };
  options noShot;
  noShot.selfcheck = tmp.dir + "/f.png";
  // Copied from the first case so that the self-check path is set and the missing file is the one
  // thing wrong.
  options badShot = noShot;
  badShot.shots = {{{0, 0, 10, 10}, tmp.dir + "/missing.png"}};
  options lost = noShot;
  // This shot loads normally; only the folder of the output is missing, so the run gets as far as
  // writing the frame.
  lost.shots = {shot({0, 0, 400, 300}, 4, 3, 9, 9, 9)};
  lost.selfcheck = tmp.dir + "/no-such-folder/f.png";
  const Case cases[] = {
      {"no shot", noShot, "CorvaneShot: --selfcheck 需要至少一个 --shot（没图没得渲染）\n", false},
      {"unreadable shot", badShot, "CorvaneShot: 读不到冻结图 " + tmp.dir + "/missing.png: ", true},
      {"frame not written", lost, "CorvaneShot: 写自检帧失败: ", true},
  };
  for (const Case& k : cases) {
    bool prepared = false;
    Captured c;
    // No picker is passed, so these paths must cope with a null one.
    EXPECT_EQ(runSelfCheck(k.o, {&text, nullptr, [&] { prepared = true; }}, c.io), 30) << k.name;
    // Compared as a prefix because the reason that follows comes from the system and varies.
    EXPECT_TRUE(c.err.starts_with(k.err)) << k.name << ": " << c.err;
    // The first newline must be the last character, so the message is exactly one line. For an
    // empty text both sides would be npos, but the prefix check before it already fails then.
    EXPECT_EQ(c.err.find('\n'), c.err.size() - 1) << k.name;
    EXPECT_EQ(c.out, "") << k.name;
    EXPECT_EQ(prepared, k.prepared) << k.name;
  }
}

}  // namespace
}  // namespace snipwell

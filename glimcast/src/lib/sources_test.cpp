/*
 * Checks the title escaping by itself and then the whole list, built from fake capturers. The list
 * is compared as exact text and also read back by a separate JSON parser, so a mistake shared by
 * the code and the expected string would still show. The factory records the options of each
 * capturer it is asked for.
 */
#include "glimcast/src/lib/sources.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "glimcast/src/lib/fakes.h"

namespace glimcast {
namespace {

TEST(EscapeTitle, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string in, out;
  };
  // Explicit lengths keep a NUL byte in the input and mark where the bytes end. DEL, slash and
  // non-ASCII text must come out unchanged.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\Users\\a", "C:\\\\Users\\\\a"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string("x\x01y\x1f", 4), "x\\u0001y\\u001f"},
      {std::string("\0", 1), "\\u0000"},
      {"\x7f", "\x7f"},
      {"a/b", "a/b"},
      {"会议纪要 – 草稿", "会议纪要 – 草稿"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeTitle(c.in), c.out) << c.in;
}

// What the fake system offers per kind. The two flags make the factory return no capturer at all,
// which differs from a capturer with an empty list.
struct Listing {
  std::vector<CaptureSource> screens, windows;
  bool no_screens = false, no_windows = false;
};

// The returned function holds references to both arguments, so they must outlive it.
CapturerFactory listingFactory(const Listing& l, std::vector<CapturerOptions>& made) {
  return [&l, &made](const CapturerOptions& o) -> std::unique_ptr<DesktopCapturer> {
    // Recorded before the null return, so failed requests are counted too.
    made.push_back(o);
    fakes::CapturerScript s;
    const bool screen = o.kind == SourceType::Screen;
    if (screen ? l.no_screens : l.no_windows) return nullptr;
    s.sources = screen ? l.screens : l.windows;
    return std::make_unique<fakes::FakeCapturer>(s, std::make_shared<fakes::CapturerRecord>(), nullptr);
  };
}

TEST(ListSources, ScreensFirstThenWindowsWithoutEmptyTitles) {
  Listing l;
  l.screens = {{0, "\\\\.\\DISPLAY1", 0}, {1, "\\\\.\\DISPLAY2", 1}};
  // Window 7 has no title and must be dropped. The largest 64-bit id would show any signed or
  // narrowed printing.
  l.windows = {{66052, "编辑器 \"a\\b\"", -1}, {7, "", -1}, {UINT64_MAX, std::string("tab\there\x01"), -1},
               {12, "Notepad", -1}};
  std::vector<CapturerOptions> made;
  fakes::Collector logs;
  const std::string out = ListSourcesJson(listingFactory(l, made), *fakes::TestLogger(logs));
  EXPECT_EQ(out,
            R"([{"id":0,"kind":"screen","title":"\\\\.\\DISPLAY1"},{"id":1,"kind":"screen","title":"\\\\.\\DISPLAY2"},)"
            R"({"id":66052,"kind":"window","title":"编辑器 \"a\\b\""},)"
            R"({"id":18446744073709551615,"kind":"window","title":"tab\there\u0001"},)"
            R"({"id":12,"kind":"window","title":"Notepad"}])");
  // An independent reader gets the titles back.
  const auto j = nlohmann::json::parse(out);
  // Two screens and three of the four windows.
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[2]["title"], "编辑器 \"a\\b\"");
  EXPECT_EQ(j[3]["title"], std::string("tab\there\x01"));
  EXPECT_EQ(j[3]["id"].get<uint64_t>(), UINT64_MAX);
  // One capturer per kind, never with the cursor.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].kind, SourceType::Screen);
  EXPECT_EQ(made[1].kind, SourceType::Window);
  EXPECT_FALSE(made[0].include_cursor || made[1].include_cursor);
}

TEST(ListSources, NothingFoundIsAnEmptyArray) {
  Listing l;
  std::vector<CapturerOptions> made;
  fakes::Collector logs;
  EXPECT_EQ(ListSourcesJson(listingFactory(l, made), *fakes::TestLogger(logs)), "[]");
  // Kinds without a capturer give the same text as kinds without sources.
  l.no_screens = l.no_windows = true;
  EXPECT_EQ(ListSourcesJson(listingFactory(l, made), *fakes::TestLogger(logs)), "[]");
}

TEST(ListSources, AKindWithoutCapturerOnlyWarns) {
  Listing l;
  l.no_screens = true;
  l.windows = {{5, "Only", -1}};
  std::vector<CapturerOptions> made;
  fakes::Collector logs;
  EXPECT_EQ(ListSourcesJson(listingFactory(l, made), *fakes::TestLogger(logs)),
            R"([{"id":5,"kind":"window","title":"Only"}])");
  // The full log is compared, so a warning about windows as well would fail the test.
  EXPECT_EQ(logs.Text(), "warning screen 源枚举不可用\n");
}

}  // namespace
}  // namespace glimcast

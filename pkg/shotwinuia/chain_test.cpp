/*
 * Tests the chain rules, type names, back-end choice and DPI outcomes with hand-made raws and fake
 * callbacks, so no real window is needed. Most tests loop over a table of cases, and the raws in
 * it are listed deepest first, as BuildChain and TrimToTopWindow expect. Error and outcome texts
 * are spelled out in full, so rewording a message means changing it here as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pkg/shotwinuia/shotwinuia.h"

namespace shotwinuia {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a UI Automation raw; the defaults give a button without a name or window, so a case
// states only what it is about. MSAA raws are written out as Raw{...} because they need the flag
// set.
Raw uia(shotwin::Rect r, std::string name = "", int type = 50000, uintptr_t hwnd = 0) {
  return Raw{r, std::move(name), type, hwnd, false, ""};
}

std::vector<std::string> namesOf(const std::vector<Element>& chain) {
  std::vector<std::string> out;
  for (const auto& e : chain) out.push_back(e.Name);
  return out;
}

TEST(BuildChain, KeepsTheDeepestSixteenOfALongerChain) {
  std::vector<Raw> raws;
  // Each square is 10 larger than the one before, from 10 to 170, so none counts as a repeat and
  // only the limit shortens the chain. The one lost is e16, though it is the last raw: the limit
  // outranks the rule that keeps the last.
  for (int i = 0; i < 17; ++i) raws.push_back(uia({0, 0, 10.0 + 10 * i, 10.0 + 10 * i}, "e" + std::to_string(i)));
  const auto chain = BuildChain(raws, 0);
  ASSERT_EQ(chain.size(), 16u);
  EXPECT_EQ(chain.front().Name, "e0");
  EXPECT_EQ(chain.back().Name, "e15");
  for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(chain[i].Depth, int(i));
  EXPECT_EQ(BuildChain(raws, -3).size(), 16u) << "a negative maximum means 16";
  EXPECT_EQ(BuildChain(raws, 2).size(), 2u);
}

TEST(BuildChain, DropsRepeatsInvalidRectanglesAndNeverTheLastRaw) {
  const shotwin::Rect box{100, 100, 50, 20};
  // Every field differs from box by exactly 0.5, a value doubles hold exactly, so this sits right
  // on the tolerance and must still count as the same rectangle.
  const shotwin::Rect nearBox{100.5, 99.5, 49.5, 20.5};
  // Most cases end with a large "top" raw because the last raw is exempt from the repeat rule;
  // without it the repeat under test would be kept. When two raws collapse the deeper one survives
  // with its own name, even an empty one. Validity is checked before the exemption, so a last raw
  // with no area is dropped all the same.
  struct Case {
    const char* name;
    std::vector<Raw> raws;
    std::vector<std::string> want;
  } cases[] = {
      {"same rectangle, same name collapses into the deeper",
       {uia(box, "a"), uia(nearBox, "a"), uia({0, 0, 800, 600}, "top")},
       {"a", "top"}},
      {"same rectangle, one name empty collapses",
       {uia(box, "a"), uia(nearBox, ""), uia({0, 0, 800, 600}, "top")},
       {"a", "top"}},
      {"the deeper name empty collapses too",
       {uia(box, ""), uia(nearBox, "b"), uia({0, 0, 800, 600}, "top")},
       {"", "top"}},
      {"different names stay", {uia(box, "a"), uia(nearBox, "b"), uia({0, 0, 800, 600}, "top")}, {"a", "b", "top"}},
      {"just beyond 0.5 stays",
       {uia(box, "a"), uia({100.6, 100, 50, 20}, "a"), uia({0, 0, 800, 600}, "top")},
       {"a", "a", "top"}},
      {"a flipped rectangle is the same rectangle",
       {uia(box, "a"), uia({150, 120, -50, -20}, "a"), uia({0, 0, 800, 600}, "top")},
       {"a", "top"}},
      {"the last raw is kept even when it repeats", {uia(box, "a"), uia(nearBox, "a")}, {"a", "a"}},
      {"a repeat is compared with the kept element, not a skipped one",
       {uia(box, "a"), uia({0, 0, 0, 5}, "zero"), uia(nearBox, "a"), uia({0, 0, 800, 600}, "top")},
       {"a", "top"}},
      {"empty, infinite, NaN and huge rectangles are skipped",
       {uia({0, 0, 0, 10}, "w0"), uia({0, 0, 10, 0}, "h0"), uia({kInf, 0, 10, 10}, "inf"),
        uia({0, kNaN, 10, 10}, "nan"), uia({0, 0, 1e308, 10}, "huge"), uia(box, "ok")},
       {"ok"}},
      {"an invalid last raw is still skipped", {uia(box, "a"), uia({0, 0, 0, 0}, "top")}, {"a"}},
      {"nothing valid, nothing kept", {uia({0, 0, kNaN, 1}, "x")}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(namesOf(BuildChain(c.raws, 16)), c.want) << c.name;
}

TEST(BuildChain, ElementsCarryNormalisedRectanglesAndTypeNames) {
  // One raw for each way to get a type name: the control type table, the MSAA role table, a role
  // name given by the back end, which wins over the table's name for role 9, and an id one past
  // the table. The first rectangle is flipped: 110 - 10 and 120 - 20 give the corner (100, 100).
  const std::vector<Raw> raws = {
      uia({110, 120, -10, -20}, "确定", 50000),
      Raw{{0, 0, 300, 200}, "", 10, 0, true, ""},
      Raw{{0, 0, 400, 300}, "", 9, 0, true, "自定义"},
      uia({0, 0, 800, 600}, "top", 50043),
  };
  const std::vector<Element> want = {
      {100, 100, 10, 20, "确定", "button", 0},
      {0, 0, 300, 200, "", "client", 1},
      {0, 0, 400, 300, "", "自定义", 2},
      {0, 0, 800, 600, "top", "ct50043", 3},
  };
  EXPECT_EQ(BuildChain(raws, 16), want);
}

TEST(TrimToTopWindow, CutsAfterTheOutermostRawOfTheTopWindow) {
  auto raw = [](const char* name, uintptr_t hwnd) { return uia({0, 0, 1, 1}, name, 50000, hwnd); };
  // Three neighbours share window 0x20, so cutting at the first match would leave 2 raws; the
  // expected 4 shows that the outermost match decides.
  const std::vector<Raw> raws = {raw("button", 0x10), raw("pane", 0x20), raw("inner top", 0x20),
                                 raw("outer top", 0x20), raw("desktop", 0x30)};
  struct Case {
    uintptr_t top;
    size_t want;
  } cases[] = {
      {0x20, 4},                   // the desktop above the top window goes
      {0x1'0000'0020, 4},          // only the low 32 bits are compared
      {0x10, 1},
      {0x99, 5},                   // not in the list: unchanged
      {0, 5},                      // no top window: unchanged
      {0x1'0000'0000, 5},          // low bits 0 never match a raw without a window
  };
  for (const Case& c : cases) EXPECT_EQ(TrimToTopWindow(raws, c.top).size(), c.want) << std::hex << c.top;
}

TEST(TypeNames, CoverTheTablesAndNameWhatLiesBeyond) {
  // The same id goes through both functions, since its meaning depends on the back end. The ids
  // sit on the edges: 63 is the last role and 64 has no name, 50042 is the last control type and
  // 50043 has none.
  struct Case {
    int id;
    const char* control;
    const char* role;
  } cases[] = {
      {-1, "", ""},          {0, "", ""},
      {1, "ct1", "titlebar"}, {10, "ct10", "client"},
      {43, "ct43", "button"}, {63, "ct63", "ipaddress"},
      {64, "ct64", "role64"}, {49999, "ct49999", "role49999"},
      {50000, "button", "role50000"}, {50032, "window", "role50032"},
      {50042, "video", "role50042"},  {50043, "ct50043", "role50043"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(controlTypeName(c.id), c.control) << c.id;
    EXPECT_EQ(msaaRoleName(c.id), c.role) << c.id;
  }
}

TEST(RectFromDoubles, NeedsFourFiniteValuesAndNormalises) {
  using V = std::vector<double>;
  // A negative extent moves the corner: 10 - 3 = 7 and 20 - 4 = 16. The limit itself is refused,
  // so -1e308 gives nothing, and so does a NaN in the unused fifth place.
  struct Case {
    V in;
    std::optional<shotwin::Rect> want;
  } cases[] = {
      {{1, 2, 3, 4}, shotwin::Rect{1, 2, 3, 4}},
      {{10, 20, -3, -4}, shotwin::Rect{7, 16, 3, 4}},
      {{1, 2, 3, 4, 5}, shotwin::Rect{1, 2, 3, 4}},
      {{1, 2, 3}, std::nullopt},
      {{}, std::nullopt},
      {{1, 2, kInf, 4}, std::nullopt},
      {{kNaN, 2, 3, 4}, std::nullopt},
      {{1, -1e308, 3, 4}, std::nullopt},
      {{1, 2, 3, 4, kNaN}, std::nullopt},
      {{1, 2, 0, 0}, shotwin::Rect{1, 2, 0, 0}},  // empty but readable: the chain skips it later
  };
  for (const Case& c : cases) EXPECT_EQ(rectFromDoubles(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(Rect, ValidityAndNearness) {
  EXPECT_TRUE(validRect(shotwin::Rect{0, 0, -1, -1}));
  EXPECT_FALSE(validRect(shotwin::Rect{0, 0, 1e308, 1}));
  EXPECT_TRUE(validRect(shotwin::Rect{0, 0, 9.9e307, 1}));
  EXPECT_TRUE(nearlySame({0, 0, 10, 10}, {10, 10, -10, -10}));
  EXPECT_FALSE(nearlySame({0, 0, 10, 10}, {0, 0, 10, 10.6}));
  EXPECT_FALSE(nearlySame({0, 0, 10, 10}, {0, 0, kNaN, 10}));
}

TEST(HresultText, IsEightUpperCaseHexDigits) {
  // The conversion makes these codes negative, which is how an HRESULT reports failure; the text
  // must still show the original 32 bits.
  EXPECT_EQ(hresultText(int32_t(0x80040154)), "0x80040154");
  EXPECT_EQ(hresultText(int32_t(0x80004003)), "0x80004003");
  EXPECT_EQ(hresultText(1), "0x00000001");
  EXPECT_EQ(hresultText(int32_t(0x8001010E)), "0x8001010E");
}

TEST(PickRaw, AsksMSAAOnlyWhenUIAGaveNothingAndNamesBothCauses) {
  const std::vector<Raw> uiaRaws = {uia({0, 0, 5, 5}, "u", 50000, 7), uia({0, 0, 9, 9}, "desk", 50032, 1)};
  const std::vector<Raw> msaaRaws = {Raw{{0, 0, 5, 5}, "m", 10, 7, true, ""}};
  int msaaCalls = 0;
  // Wraps a fixed answer in a callback that counts its calls. The answer is captured by copy and
  // the counter by reference, so the count runs on across the picks below.
  auto msaaGives = [&](zum::Result<std::vector<Raw>> r) {
    return [&msaaCalls, r] {
      ++msaaCalls;
      return r;
    };
  };
  const zum::Result<std::vector<Raw>> none = std::vector<Raw>{};

  // Both back ends have raws here, so the zero count shows that MSAA is not asked needlessly. The
  // "desk" raw belongs to window 1, not 7, and is cut.
  auto got = pickRawFrom(uiaRaws, msaaGives(msaaRaws), 7);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u) << "cut at the top window";
  EXPECT_EQ(msaaCalls, 0);

  got = pickRawFrom(zum::Fail("建 IUIAutomation 失败: x"), msaaGives(msaaRaws), 7);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->front().Name, "m");
  EXPECT_EQ(msaaCalls, 1);

  // An empty success counts as a failure on either side and is reported with the stock text. The
  // top window is 0 as nothing is left to trim.
  struct Case {
    zum::Result<std::vector<Raw>> uia, msaa;
    const char* want;
  } cases[] = {
      {zum::Fail("甲"), zum::Fail("乙"), "UIA 没取到（甲）；MSAA 也没取到（乙）"},
      {none, zum::Fail("乙"), "UIA 没取到（无错误输出（但也没给元素））；MSAA 也没取到（乙）"},
      {zum::Fail("甲"), none, "UIA 没取到（甲）；MSAA 也没取到（无错误输出（但也没给元素））"},
  };
  for (const Case& c : cases) {
    got = pickRawFrom(c.uia, msaaGives(c.msaa), 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(FinishPick, AnswersTheChainOrSaysWhyNot) {
  auto got = finishPick(std::vector<Raw>{uia({1, 2, 3, 4}, "a")}, 5, 6);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);

  got = finishPick(zum::Fail("UIA 没取到（甲）；MSAA 也没取到（乙）"), 5, 6);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "UIA 没取到（甲）；MSAA 也没取到（乙）");

  // The raw exists but has zero width, so the chain comes out empty and the error names the point.
  // Screen coordinates can be negative, and the sign must survive in the text.
  got = finishPick(std::vector<Raw>{uia({1, 2, 0, 4}, "flat")}, -5, 6);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "(-5,6) 下没有取到任何控件：UIA 与 MSAA 都没给出可用元素");
}

TEST(EnsureDPIAwareness, ReportsEachOfItsFiveOutcomes) {
  // Makes a fake switch that returns v and counts its calls through a pointer, so the counter must
  // outlive the function.
  auto returns = [](int v, int* calls) {
    return std::function<int()>([v, calls] {
      ++*calls;
      return v;
    });
  };
  // A -1 leaves the function empty, which stands for a system without that call; 0 is a call that
  // was made and returned zero. In the second row the system switch is available but expected to
  // stay uncalled, because a zero from the per-monitor switch already settles the outcome.
  struct Case {
    int perMonitor;  // -1: missing
    int system;      // -1: missing
    bool ok;
    const char* description;
    int systemCalls;
  } cases[] = {
      {1, 1, true, "SetProcessDpiAwarenessContext(PER_MONITOR_AWARE_V2)", 0},
      {0, 1, true, "已设置过（SetProcessDpiAwarenessContext 返回 0，通常是重复调用）", 0},
      {-1, 1, true, "SetProcessDPIAware（老系统回落：只有系统级感知）", 1},
      {-1, 0, false, "SetProcessDPIAware 返回 0", 1},
      {-1, -1, false, "本机既没有 SetProcessDpiAwarenessContext 也没有 SetProcessDPIAware", 0},
  };
  for (const Case& c : cases) {
    int perMonitorCalls = 0, systemCalls = 0;
    DPISwitches s;
    if (c.perMonitor >= 0) s.perMonitorV2 = returns(c.perMonitor, &perMonitorCalls);
    if (c.system >= 0) s.systemAware = returns(c.system, &systemCalls);
    const DPIOutcome got = ensureDPIAwarenessWith(s);
    EXPECT_EQ(got.ok, c.ok) << c.description;
    EXPECT_EQ(got.description, c.description);
    EXPECT_EQ(systemCalls, c.systemCalls) << c.description;
    EXPECT_EQ(perMonitorCalls, c.perMonitor >= 0 ? 1 : 0) << c.description;
  }
}

}  // namespace
}  // namespace shotwinuia

/*
 * Checks how run picks a mode, what it prints by itself, and which errors the real mode table
 * gives. Harness collects both output streams and replaces each mode with one that notes its name
 * and a telling argument. The last test swaps in programModes, so real loading and the real error
 * texts run behind the same harness.
 */
#include "cmd/snipwell/run.h"

#include <gtest/gtest.h>

#include "pkg/version/version.h"

namespace snipwell {
namespace {

// Runs the program with modes that only record which of them was chosen.
struct Harness {
  // Output is appended and never cleared, so each check of a full text needs a new Harness. The
  // lambdas below hold this, so a Harness must not be copied or moved once built.
  std::string out, err, chosen;
  Streams io;
  Modes modes;

  Harness() {
    io.out = [this](std::string_view s) { out += s; };
    io.err = [this](std::string_view s) { err += s; };
    modes.dumpToolbar = [this](const shotwin::Rect& r, const options&) { return pick("dump-toolbar w=" + num(r.W)); };
    modes.pwProbe = [this](const options& o) { return pick("pw-probe " + o.pwProbe); };
    modes.pin = [this](const options& o) { return pick("pin " + o.pin); };
    modes.probe = [this](double x, double y) { return pick("probe " + num(x) + "," + num(y)); };
    modes.selfCheck = [this](const options& o) { return pick("selfcheck " + o.selfcheck); };
    modes.overlay = [this](const options& o) { return pick("overlay mode=" + std::to_string(int(o.mode))); };
  }
  static std::string num(double v) { return std::to_string(int(v)); }
  int pick(std::string what) {
    chosen = std::move(what);
    // 77 is none of the program's own exit codes, so seeing it shows that run returned the mode's
    // result unchanged.
    return 77;
  }
  int operator()(std::vector<std::string> args) { return run(args, modes, io); }
};

// Each of the first five rows drops the option that won the row before, which walks down the whole
// precedence. Options stand in the reverse of that order, so their place on the command line
// cannot be what decides.
TEST(Run, DispatchTakesTheFirstMatchInItsOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string chosen;
  };
  const Case cases[] = {
      {{"--selfcheck", "s", "--probe-pick", "1,2", "--pin", "p", "--pw-probe", "d", "--dump-toolbar", "0,0,9,9"},
       "dump-toolbar w=9"},
      {{"--selfcheck", "s", "--probe-pick", "1,2", "--pin", "p", "--pw-probe", "d"}, "pw-probe d"},
      {{"--selfcheck", "s", "--probe-pick", "1,2", "--pin", "p"}, "pin p"},
      {{"--selfcheck", "s", "--probe-pick", "1,2"}, "probe 1,2"},
      {{"--selfcheck", "s"}, "selfcheck s"},
      {{"--out", "o.png", "--mode", "window"}, "overlay mode=1"},
      {{}, "overlay mode=0"},
      // An empty path counts as not given.
      {{"--pin=", "--at", "1,2"}, "overlay mode=0"},
      {{"--pw-probe=", "--selfcheck="}, "overlay mode=0"},
  };
  for (const Case& c : cases) {
    Harness h;
    EXPECT_EQ(h(c.args), 77) << c.chosen;
    EXPECT_EQ(h.chosen, c.chosen);
    EXPECT_EQ(h.out + h.err, "") << c.chosen;
  }
}

// Help wins over version although --version comes first, and a value after "--help=" does not
// switch it off.
TEST(Run, HelpAndVersionGoToStandardOutputBeforeAnyMode) {
  Harness h;
  EXPECT_EQ(h({"--pin", "p", "--version", "--help=no"}), 0);
  EXPECT_EQ(h.out, usageText());
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.chosen, "");

  Harness v;
  // A complete mode option is present too, yet only the version is printed.
  EXPECT_EQ(v({"--dump-toolbar", "0,0,1,1", "--version"}), 0);
  EXPECT_EQ(v.out, "CorvaneShot " + std::string(version::Version()) + "\n");
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.chosen, "");
}

// The valid --help before the bad argument does not help: parsing covers the whole line before any
// option is acted on.
TEST(Run, ACommandLineErrorIsOneLineThenTheUsageOnStandardErrorWithExit30) {
  Harness h;
  EXPECT_EQ(h({"--help", "-h"}), 30);
  EXPECT_EQ(h.err, "CorvaneShot: 无法识别的参数: -h\n" + std::string(usageText()));
  EXPECT_EQ(h.out, "");
  EXPECT_EQ(h.chosen, "");
}

TEST(ProgramModes, LoadErrorsComeFirstThenEveryMissingModeFailsWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string missingShot = "/nonexistent-snipwell-dir/a.png";
  // Without a shot the loading modes stop at that error, so the overlay's own message about a
  // missing window does not appear.
  const std::vector<Case> cases = {
      {{}, "CorvaneShot: 没有 --shot，没图可标注\n"},
      {{"--selfcheck", "s.png"}, "CorvaneShot: --selfcheck 需要至少一个 --shot（没图没得渲染）\n"},
      {{"--dump-toolbar", "0,0,1,1"}, "CorvaneShot: 没有 --shot，没图可标注\n"},
#ifndef _WIN32
      // Only Windows has the windows these need.
      {{"--pw-probe", "d"}, "CorvaneShot: 这一版还没有--pw-probe\n"},
      {{"--pin", "p.png"}, "CorvaneShot: 这一版还没有钉图窗口（--pin）\n"},
      {{"--probe-pick", "1,2"}, "CorvaneShot: 这一版还没有--probe-pick\n"},
#endif
  };
  for (const Case& c : cases) {
    Harness h;
    // The new modes keep a copy of h.io, whose functions still write into this Harness.
    h.modes = programModes(h.io);
    EXPECT_EQ(h(c.args), 30) << c.err;
    EXPECT_EQ(h.err, c.err);
    EXPECT_EQ(h.out, "");
  }
  Harness h;
  h.modes = programModes(h.io);
  // This argument parses, so the failure comes from reading the file, ahead of the overlay's
  // window.
  EXPECT_EQ(h({"--shot", "0,0,1,1=" + missingShot}), 30);
  EXPECT_TRUE(h.err.starts_with("CorvaneShot: 读不到冻结图 " + missingShot + ": ")) << h.err;
  // The system's reason is part of the message, but the only line break is the final one.
  EXPECT_EQ(h.err.find('\n'), h.err.size() - 1) << h.err;
}

}  // namespace
}  // namespace snipwell

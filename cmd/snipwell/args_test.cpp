/*
 * Runs the command-line parser on literal argument lists and texts and compares the outcome with
 * tables. A refused command line is checked by its complete message, an accepted one by the fields
 * of the options record. The number and integer parsers are also called directly, so that their
 * limits are tested apart from the options using them. The tests share no state: each parse
 * returns its own result, so cases can be added or reordered freely.
 */
#include "cmd/snipwell/args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace snipwell {
namespace {

// The arguments come without the program name, and the error without the "CorvaneShot: " prefix.
// The name only labels a failing case.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;
};

// An unknown argument is echoed whole, its "=value" included. Parts of a rectangle are numbered
// from 1 and quoted as typed, white space included: "0,0,x ,1" is refused for part 3, "x ". Quotes
// and backslashes inside a quoted value come out escaped.
TEST(ParseArgs, EachRefusedCommandLineGivesItsText) {
  // An option that ends the list lacks a value, while "--mode=" or "--auto-exit-ms=" gives an
  // empty one, which gets as far as the check of the value and fails there with a different
  // message.
  const ErrorCase cases[] = {
      {"bare word", {"shot.png"}, "无法识别的参数: shot.png"},
      {"short option", {"-h"}, "无法识别的参数: -h"},
      {"single dash", {"-"}, "无法识别的参数: -"},
      {"lone double dash", {"--"}, "无法识别的参数: --"},
      {"unknown name keeps its value", {"--outt=a=b"}, "无法识别的参数: --outt=a=b"},
      {"names are case-sensitive", {"--Out", "x"}, "无法识别的参数: --Out"},
      {"out last", {"--out"}, "--out 缺少值"},
      {"canvas last", {"--canvas"}, "--canvas 缺少值"},
      {"shot last", {"--shot"}, "--shot 缺少值"},
      {"mode last", {"--mode"}, "--mode 缺少值"},
      {"pin last", {"--pin"}, "--pin 缺少值"},
      {"at last", {"--at"}, "--at 缺少值"},
      {"scale last", {"--scale"}, "--scale 缺少值"},
      {"selfcheck last", {"--selfcheck"}, "--selfcheck 缺少值"},
      {"probe-pick last", {"--probe-pick"}, "--probe-pick 缺少值"},
      {"pw-probe last", {"--pw-probe"}, "--pw-probe 缺少值（输出目录）"},
      {"dump-toolbar last", {"--dump-toolbar"}, "--dump-toolbar 缺少值"},
      {"auto-exit-ms last", {"--auto-exit-ms"}, "--auto-exit-ms 缺少值"},
      {"mode in another case", {"--mode", "Region"}, "--mode 只认 region|window|screen，收到 Region"},
      {"mode empty", {"--mode="}, "--mode 只认 region|window|screen，收到 "},
      {"shot without =", {"--shot", "0,0,1920,1080"}, "--shot 缺少 = 分隔: 0,0,1920,1080"},
      {"shot with three parts", {"--shot", "0,0,1920=a.png"}, "--shot: 矩形要 x,y,w,h 四段，收到 \"0,0,1920\""},
      {"shot part not a number", {"--shot=0,0,x ,1=a.png"}, "--shot: 第 3 段不是数：\"x \""},
      {"canvas five parts", {"--canvas", "1,2,3,4,5"}, "--canvas: 矩形要 x,y,w,h 四段，收到 \"1,2,3,4,5\""},
      {"canvas empty part", {"--canvas", "1,,3,4"}, "--canvas: 第 2 段不是数：\"\""},
      {"canvas NaN", {"--canvas", "0,0,NaN,1"}, "--canvas: 第 3 段不是数：\"NaN\""},
      {"canvas overflow", {"--canvas", "0,0,1e400,1"}, "--canvas: 第 3 段不是数：\"1e400\""},
      {"canvas hexadecimal", {"--canvas", "0x10,0,1,1"}, "--canvas: 第 1 段不是数：\"0x10\""},
      {"dump-toolbar inf", {"--dump-toolbar", "0,0,1,-inf"}, "--dump-toolbar: 第 4 段不是数：\"-inf\""},
      {"at one part", {"--at", "10"}, "--at: 点要 x,y 两段，收到 \"10\""},
      {"at not numbers", {"--at", "10,x"}, "--at: 点不是两个数：\"10,x\""},
      {"probe-pick infinity", {"--probe-pick", "Infinity,0"}, "--probe-pick: 点不是两个数：\"Infinity,0\""},
      {"probe-pick three parts", {"--probe-pick=1,2,3"}, "--probe-pick: 点要 x,y 两段，收到 \"1,2,3\""},
      {"scale word", {"--scale", "abc"}, "--scale: 不是数：\"abc\""},
      {"scale NaN", {"--scale", "nan"}, "--scale: 不是数：\"nan\""},
      {"scale Inf", {"--scale", "Inf"}, "--scale: 不是数：\"Inf\""},
      {"scale 1e400", {"--scale", "1e400"}, "--scale: 不是数：\"1e400\""},
      {"scale not trimmed", {"--scale", " 2"}, "--scale: 不是数：\" 2\""},
      {"scale hex", {"--scale", "0x2"}, "--scale: 不是数：\"0x2\""},
      {"scale quotes escaped", {"--scale", "a\"b\\"}, "--scale: 不是数：\"a\\\"b\\\\\""},
      {"auto-exit fraction", {"--auto-exit-ms", "1.5"}, "--auto-exit-ms: 不是整数：\"1.5\""},
      {"auto-exit overflow", {"--auto-exit-ms", "9223372036854775808"},
       "--auto-exit-ms: 不是整数：\"9223372036854775808\""},
      {"auto-exit empty", {"--auto-exit-ms="}, "--auto-exit-ms: 不是整数：\"\""},
      {"auto-exit two signs", {"--auto-exit-ms", "+-1"}, "--auto-exit-ms: 不是整数：\"+-1\""},
      {"first error wins", {"--mode", "x", "--bogus", "--out"}, "--mode 只认 region|window|screen，收到 x"},
      {"error after good options", {"--out", "a.png", "--shot", "1,2,3,4=a", "-v"}, "无法识别的参数: -v"},
      {"help does not hide a later error", {"--help", "--scale", "x"}, "--scale: 不是数：\"x\""},
  };
  for (const ErrorCase& c : cases) {
    auto r = parseArgs(c.args);
    // This must stop the test before the next line, since error() has meaning only for a failed
    // result. The comparison below it is an EXPECT, so one wrong text does not hide the others.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

// The argument after a text option is its value even when it looks like an option: "--out --mode"
// sets out to "--mode" and reports no missing value for the mode.
TEST(ParseArgs, OnlyTheFirstEqualsSignSplitsAndTextValuesAreTakenWhateverTheyLookLike) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A pointer to member lets a single table check different string fields of the record.
    std::string options::*field;
    std::string want;
  };
  // One command line serves four cases, each reading another field. Text options take an empty
  // value without error, unlike "--mode=".
  const std::vector<std::string> empties{"--pin=", "--selfcheck=", "--pw-probe=", "--out="};
  const Case cases[] = {
      {"equals sign in the value", {"--out=C:\\a=b.png"}, &options::out, "C:\\a=b.png"},
      {"option name as the value", {"--out", "--mode"}, &options::out, "--mode"},
      {"flag name as the value", {"--pin", "--help"}, &options::pin, "--help"},
      {"empty pin", empties, &options::pin, ""},
      {"empty selfcheck", empties, &options::selfcheck, ""},
      {"empty pw-probe", empties, &options::pwProbe, ""},
      {"empty out", empties, &options::out, ""},
  };
  for (const Case& c : cases) {
    auto r = parseArgs(c.args);
    // The streamed message is evaluated only when the assertion fails, so error() is not touched
    // on a successful result.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ((*r).*c.field, c.want) << c.name;
    // A value never acts as the option it names.
    EXPECT_EQ(r->mode, Mode::Region) << c.name;
    // Matters for the "--pin --help" case: a parser that looked at the consumed value again would
    // set help here.
    EXPECT_FALSE(r->help) << c.name;
  }

  // A shot is split twice, each time at the first equals sign: the option from its value, then the
  // rectangle from the path. Thus "1,2,3,4=C:\x=y.png" keeps the second sign in the path, and the
  // blanks around the 0 in the second shot are accepted.
  auto r = parseArgs({"--shot", "1,2,3,4=C:\\x=y.png", "--shot=-1920, 0 ,1920,1080=b.png"});
  ASSERT_TRUE(r) << r.error().message;
  // Has to be an ASSERT, because the lines below index both elements.
  ASSERT_EQ(r->shots.size(), 2u);
  EXPECT_EQ(r->shots[0].path, "C:\\x=y.png");
  EXPECT_EQ(r->shots[1].path, "b.png");
  EXPECT_EQ(r->shots[1].rect.X, -1920);
  EXPECT_EQ(r->shots[1].rect.Y, 0);
  EXPECT_EQ(r->shots[1].rect.W, 1920);
}

// The text after a flag's equals sign is dropped, so "--help=no" still turns help on. Had
// "--version" taken the next argument, pwProbeFallback would stay false.
TEST(ParseArgs, FlagsIgnoreAValueAndNeverTakeTheNextArgument) {
  auto r = parseArgs({"--help=no", "--version", "--pw-probe-fallback=false", "--out", "o.png"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->help);
  EXPECT_TRUE(r->version);
  EXPECT_TRUE(r->pwProbeFallback);
  EXPECT_EQ(r->out, "o.png");
}

// For every option here but --shot the last value stands. The two equal shots are both kept, so
// there is no removal of duplicates.
TEST(ParseArgs, RepeatedOptionsOverwriteExceptShotWhichAppends) {
  // The values also cross notations: " 4e1" gives 40 after its leading blank is skipped, and a
  // negative auto-exit time passes the parser, so code using it must expect one.
  auto r = parseArgs({"--out", "a", "--out=b", "--mode", "window", "--mode", "screen", "--at", "1,2", "--at", "-3.5, 4e1",
                      "--shot", "0,0,1,1=p", "--shot", "0,0,1,1=p", "--auto-exit-ms", "1500", "--auto-exit-ms", "-7"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "b");
  EXPECT_EQ(r->mode, Mode::Screen);
  EXPECT_EQ(r->at.X, -3.5);
  EXPECT_EQ(r->at.Y, 40);
  EXPECT_EQ(r->shots.size(), 2u);
  EXPECT_EQ(r->autoExitMs, -7);
}

TEST(ParseArgs, Defaults) {
  auto r = parseArgs({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, Mode::Region);
  EXPECT_EQ(r->scale, 1);
  // These two fields are optional so that an option not given differs from one given as zeros.
  EXPECT_FALSE(r->probePick);
  EXPECT_FALSE(r->dumpToolbar);
  EXPECT_EQ(r->canvas.W, 0);

  r = parseArgs({"--probe-pick", "-5,7", "--dump-toolbar", "-1920,0,0,100"});
  ASSERT_TRUE(r) << r.error().message;
  // Both must be present before the lines below dereference them.
  ASSERT_TRUE(r->probePick && r->dumpToolbar);
  EXPECT_EQ(r->probePick->X, -5);
  EXPECT_EQ(r->dumpToolbar->W, 0);  // sides are not tested here
}

// The limits are not symmetric: "1e400" is refused, but "1e-400" becomes 0. "1.8e308" lies just
// above the largest double, about 1.797e308. "0e99999999999" is zero in spite of its exponent, so
// a large exponent alone must not count as overflow.
TEST(ParseNumber, AcceptsDecimalTextOnly) {
  struct Case {
    const char* text;
    // Empty means that the text must be refused.
    std::optional<double> value;
  };
  const Case cases[] = {
      {"0", 0},         {"-1920", -1920},  {"+2", 2},          {"1.5", 1.5},          {".5", 0.5},
      {"5.", 5},        {"1e3", 1000},     {"2.5E-1", 0.25},   {"-0", -0.0},          {"1e308", 1e308},
      {"1e-400", 0},    {"-1e-400", -0.0}, {"0e99999999999", 0},
      {"", {}},         {".", {}},         {"e5", {}},         {"1e", {}},            {"1e+", {}},
      {"1.2.3", {}},    {"1,5", {}},       {"--1", {}},        {"+-1", {}},           {"1 ", {}},
      {"nan", {}},      {"NaN", {}},       {"inf", {}},        {"-Infinity", {}},     {"0x1p3", {}},
      {"1e400", {}},    {"-1e400", {}},    {"1.8e308", {}},    {"1_000", {}},         {"１", {}},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = parseNumber(c.text);
    // Ends the test on a mismatch, so that the dereference of c.value below is valid whenever got
    // holds a value.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.text;
      // Equality cannot tell -0.0 from 0.0, so the sign bit is compared separately. Without it
      // "-1e-400" could come back as plain 0 unnoticed.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.value)) << c.text;
    }
  }
}

// Both ends of the range are accepted and one step past either is refused. The lower end has a
// magnitude one above the upper end, so a parser that read the digits into a signed value and
// negated it afterwards would lose it.
TEST(ParseInteger, SignedSixtyFourBitDecimalOnly) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"1500", 1500},
      {"+15", 15},
      {"-15", -15},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", {}},
      {"-9223372036854775809", {}},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"1e3", {}},
      {"0x10", {}},
      {" 1", {}},
      {"1 ", {}},
      {"++1", {}},
  };
  // Two empty optionals compare equal, so refused texts need no separate check.
  for (const Case& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << c.text;
}

TEST(UsageText, IsTheEightLinesByteForByte) {
  // The non-ASCII text is spelled as UTF-8 bytes, independent of the source encoding. A hex escape
  // swallows all hex digits after it, so text that begins with a digit or a letter from a to f
  // must start a new literal. The blank line counts among the eight.
  const std::string expected =
      "\xE7\x94\xA8\xE6\xB3\x95:\n"  // 用法:
      "  CorvaneShot --out <png> --canvas <x,y,w,h> --shot <x,y,w,h>=<png> [--shot \xE2\x80\xA6] [--mode "
      "region|window|screen]\n"
      "  CorvaneShot --pin <png> --at <x,y> [--scale 2]\n"
      "  CorvaneShot --selfcheck <png> [--canvas \xE2\x80\xA6 --shot \xE2\x80\xA6]\n"
      "  CorvaneShot --probe-pick <x,y>\n"
      "  CorvaneShot --pw-probe <outdir> [--pw-probe-fallback]   # "
      "\xE7\x9C\x9F\xE6\x9C\xBA\xE8\x87\xAA\xE8\xAF\x81\xEF\xBC\x9A"  // 真机自证：
      "\xE6\x8C\x89\xE7\xAA\x97\xE5\x8F\xA3\xE8\x87\xAA\xE6\x8A\x93\xE5\x86\x85\xE5\xAE\xB9"  // 按窗口自抓内容
      "\xE8\xBF\x99\xE6\x9D\xA1\xE8\xB7\xAF\xE5\x8F\xAF\xE7\x94\xA8\n"  // 这条路可用
      "\n"
      "\xE9\x80\x80\xE5\x87\xBA\xE7\xA0\x81: 0=\xE5\xAE\x8C\xE6\x88\x90(\xE5\x9B\xBE\xE5\xB7\xB2\xE5\x86\x99 --out) "
      "10=\xE7\x94\xA8\xE6\x88\xB7\xE5\x8F\x96\xE6\xB6\x88 20=\xE6\x9D\x83\xE9\x99\x90\xE4\xB8\x8D\xE8\xB6\xB3 "
      "30=\xE5\x87\xBA\xE9\x94\x99 40=\xE5\xB7\xB2\xE5\x9C\xA8\xE5\x88\xAB\xE5\xA4\x84\xE5\x8A\x9E\xE5\xA6\xA5"
      "(\xE5\xA4\x8D\xE5\x88\xB6/\xE5\xAD\x98\xE7\x9B\x98/\xE9\x92\x89\xE5\x9B\xBE)\n";
  EXPECT_EQ(usageText(), expected);
}

}  // namespace
}  // namespace snipwell

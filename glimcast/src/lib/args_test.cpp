/*
 * Checks the parser from outside, through ParseArgs and a map standing in for the environment. Two
 * tables carry most of the cases: accepted lines are compared field by field with the wanted Args,
 * refused ones by exit code, first error line and the usage text that follows. The remaining tests
 * cover what the tables leave out: the list of accepted values, help and version, and how the
 * program name is taken from its path.
 */
#include "glimcast/src/lib/args.h"

#include <gtest/gtest.h>

#include <map>

namespace glimcast {
namespace {

using Env = std::map<std::string, std::string>;

// Puts a program path in front, since ParseArgs skips argv[0]. The path has backslashes and a
// blank in it, and the tests expect just "glimcast.exe" in the usage line. The lookup holds env by
// reference, which is enough because ParseArgs is done with it before this returns, even for the
// default empty map.
ParseResult parse(std::vector<std::string> args, const Env& env = {}) {
  args.insert(args.begin(), "C:\\Program Files\\Corvane\\glimcast.exe");
  return ParseArgs(args, [&env](std::string_view name) -> std::optional<std::string> {
    // The copy is needed because a map with the default comparison cannot be searched by
    // string_view.
    auto it = env.find(std::string(name));
    // A name missing from the map counts as not set, while an entry with an empty text is a set
    // variable; the "env flag empty" case relies on that difference.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// One line that must parse, with all five resulting fields; name only labels a failure.
struct Accepted {
  std::string name;
  std::vector<std::string> args;
  Env env;
  Args want;
};

// Fills Args by position, so the parameters must follow the order of its fields; a field added in
// the middle would shift the values after it.
Args make(bool cursor, SourceType type, uint64_t secs, bool list, std::optional<uint64_t> id) {
  return Args{cursor, type, secs, list, id};
}

// Each case states the whole result, so an option that disturbs another field shows up too.
TEST(Args, AcceptedCommandLines) {
  const auto S = SourceType::Screen;
  const auto W = SourceType::Window;
  // Some cases pin down less obvious rules. "+015" is decimal 15, since leading zeros do not mean
  // octal. A source id of "+0" is a set id of 0, not a missing one. In "command line beats env
  // value" both variables hold texts that would be refused, which shows that they are not even
  // checked once the option was given.
  const std::vector<Accepted> cases = {
      {"defaults", {}, {}, make(false, S, 90, false, std::nullopt)},
      {"zum-desktop's publication",
       {"--capture-cursor", "--capture-source-type", "window", "--source-id", "132456", "--empty-exit-secs", "30"},
       {},
       make(true, W, 30, false, 132456)},
      {"values joined by =", {"--capture-source-type=window", "--source-id=7", "--empty-exit-secs=0"}, {},
       make(false, W, 0, false, 7)},
      {"type repeated: the last wins", {"--capture-source-type", "window", "--capture-source-type", "screen"}, {},
       make(false, S, 90, false, std::nullopt)},
      {"type repeated three times", {"--capture-source-type=screen", "--capture-source-type", "window",
                                     "--capture-source-type=window"},
       {},
       make(false, W, 90, false, std::nullopt)},
      {"plus sign and leading zeros", {"--empty-exit-secs", "+015", "--source-id", "+0"}, {},
       make(false, S, 15, false, 0)},
      {"largest 64-bit id", {"--source-id", "18446744073709551615"}, {},
       make(false, S, 90, false, UINT64_MAX)},
      {"list-sources alone", {"--list-sources"}, {}, make(false, S, 90, true, std::nullopt)},
      {"list-sources parses the others too", {"--list-sources", "--source-id", "5"}, {},
       make(false, S, 90, true, 5)},
      {"env fallbacks",
       {},
       {{"CAPTURE_CURSOR", "true"},
        {"CAPTURE_SOURCE_TYPE", "window"},
        {"EMPTY_EXIT_SECS", "12"},
        {"LIST_SOURCES", "false"},
        {"SOURCE_ID", "+9"}},
       make(true, W, 12, false, 9)},
      {"env LIST_SOURCES true", {}, {{"LIST_SOURCES", "true"}}, make(false, S, 90, true, std::nullopt)},
      {"command line beats env flag", {"--capture-cursor"}, {{"CAPTURE_CURSOR", "false"}},
       make(true, S, 90, false, std::nullopt)},
      {"command line beats env value", {"--empty-exit-secs", "3", "--capture-source-type", "screen"},
       {{"EMPTY_EXIT_SECS", "x"}, {"CAPTURE_SOURCE_TYPE", "generic"}},
       make(false, S, 3, false, std::nullopt)},
      {"env CAPTURE_CURSOR false", {}, {{"CAPTURE_CURSOR", "false"}}, make(false, S, 90, false, std::nullopt)},
  };
  for (const Accepted& c : cases) {
    // Adds the case's name to any failure in this round, as all cases share the same lines.
    SCOPED_TRACE(c.name);
    ParseResult r = parse(c.args, c.env);
    // The streamed part runs only when the assertion fails, that is when r does hold a ParseExit,
    // so the get there does not throw on a good parse.
    ASSERT_TRUE(std::holds_alternative<Args>(r)) << std::get<ParseExit>(r).err;
    const Args& a = std::get<Args>(r);
    EXPECT_EQ(a.capture_cursor, c.want.capture_cursor);
    EXPECT_EQ(a.capture_source_type, c.want.capture_source_type);
    EXPECT_EQ(a.empty_exit_secs, c.want.empty_exit_secs);
    EXPECT_EQ(a.list_sources, c.want.list_sources);
    // Compares the optionals themselves, so an unset id and an id of 0 are told apart.
    EXPECT_EQ(a.source_id, c.want.source_id);
  }
}

// One line that must be refused, from the arguments or from the environment.
struct Refused {
  std::string name;
  std::vector<std::string> args;
  Env env;
  std::string message;  // the first line of the error
};

// Covers the refusals of both passes. The environment cases expect the variable's name in the
// message, so a user can see that the value was not typed.
TEST(Args, UsageErrorsExitTwoOnStandardError) {
  // The spelling matters in the number cases: "--empty-exit-secs=-1" reaches the number check and
  // fails on the "-", while "-1" as a separate argument would be reported as a missing value. The
  // overflow case is UINT64_MAX plus one, the neighbour of the largest id accepted above. In
  // "argument not UTF-8" the option itself is fine and its value ends in the middle of a
  // character, so the check on the following argument is what refuses it.
  const std::vector<Refused> cases = {
      {"unknown option", {"--record-mp4", "C:\\rec.mp4"}, {}, "error: unexpected argument '--record-mp4' found"},
      {"record fps", {"--record-fps=5"}, {}, "error: unexpected argument '--record-fps=5' found"},
      {"publish audio", {"--publish-audio"}, {}, "error: unexpected argument '--publish-audio' found"},
      {"positional", {"screen"}, {}, "error: unexpected argument 'screen' found"},
      {"unknown short", {"-x"}, {}, "error: unexpected argument '-x' found"},
      {"double dash alone", {"--"}, {}, "error: unexpected argument '--' found"},
      {"empty argument", {""}, {}, "error: unexpected argument '' found"},
      {"flag with value", {"--capture-cursor=true"}, {},
       "error: unexpected value 'true' for '--capture-cursor' found; no more were expected"},
      {"list flag with empty value", {"--list-sources="}, {},
       "error: unexpected value '' for '--list-sources' found; no more were expected"},
      {"flag twice", {"--capture-cursor", "--capture-cursor"}, {},
       "error: the argument '--capture-cursor' cannot be used multiple times"},
      {"secs twice", {"--empty-exit-secs", "5", "--empty-exit-secs", "5"}, {},
       "error: the argument '--empty-exit-secs <EMPTY_EXIT_SECS>' cannot be used multiple times"},
      {"id twice", {"--source-id=1", "--source-id=2"}, {},
       "error: the argument '--source-id <SOURCE_ID>' cannot be used multiple times"},
      {"list twice", {"--list-sources", "--list-sources"}, {},
       "error: the argument '--list-sources' cannot be used multiple times"},
      {"missing value at the end", {"--source-id"}, {},
       "error: a value is required for '--source-id <SOURCE_ID>' but none was supplied"},
      {"option where the value should be", {"--capture-source-type", "--capture-cursor"}, {},
       "error: a value is required for '--capture-source-type <CAPTURE_SOURCE_TYPE>' but none was supplied"},
      {"generic type", {"--capture-source-type", "generic"}, {},
       "error: invalid value 'generic' for '--capture-source-type <CAPTURE_SOURCE_TYPE>'"},
      {"capital Screen", {"--capture-source-type=Screen"}, {},
       "error: invalid value 'Screen' for '--capture-source-type <CAPTURE_SOURCE_TYPE>'"},
      {"negative", {"--empty-exit-secs=-1"}, {},
       "error: invalid value '-1' for '--empty-exit-secs <EMPTY_EXIT_SECS>': invalid digit found in string"},
      {"minus zero", {"--empty-exit-secs=-0"}, {},
       "error: invalid value '-0' for '--empty-exit-secs <EMPTY_EXIT_SECS>': invalid digit found in string"},
      {"fraction", {"--empty-exit-secs", "1.5"}, {},
       "error: invalid value '1.5' for '--empty-exit-secs <EMPTY_EXIT_SECS>': invalid digit found in string"},
      {"two signs", {"--source-id", "++1"}, {},
       "error: invalid value '++1' for '--source-id <SOURCE_ID>': invalid digit found in string"},
      {"sign alone", {"--source-id", "+"}, {},
       "error: invalid value '+' for '--source-id <SOURCE_ID>': cannot parse integer from empty string"},
      {"blank around", {"--source-id", " 1"}, {},
       "error: invalid value ' 1' for '--source-id <SOURCE_ID>': invalid digit found in string"},
      {"overflow", {"--source-id", "18446744073709551616"}, {},
       "error: invalid value '18446744073709551616' for '--source-id <SOURCE_ID>': number too large to fit in "
       "target type"},
      {"empty number", {"--empty-exit-secs="}, {},
       "error: invalid value '' for '--empty-exit-secs <EMPTY_EXIT_SECS>': cannot parse integer from empty string"},
      {"list mode still checks values", {"--list-sources", "--source-id", "abc"}, {},
       "error: invalid value 'abc' for '--source-id <SOURCE_ID>': invalid digit found in string"},
      {"env flag 1", {}, {{"CAPTURE_CURSOR", "1"}},
       "error: invalid value '1' for '--capture-cursor' (from the environment variable CAPTURE_CURSOR)"},
      {"env flag yes", {}, {{"LIST_SOURCES", "yes"}},
       "error: invalid value 'yes' for '--list-sources' (from the environment variable LIST_SOURCES)"},
      {"env flag True", {}, {{"CAPTURE_CURSOR", "True"}},
       "error: invalid value 'True' for '--capture-cursor' (from the environment variable CAPTURE_CURSOR)"},
      {"env flag empty", {}, {{"CAPTURE_CURSOR", ""}},
       "error: invalid value '' for '--capture-cursor' (from the environment variable CAPTURE_CURSOR)"},
      {"env type", {}, {{"CAPTURE_SOURCE_TYPE", "generic"}},
       "error: invalid value 'generic' for '--capture-source-type <CAPTURE_SOURCE_TYPE>' (from the environment "
       "variable CAPTURE_SOURCE_TYPE)"},
      {"env secs fraction", {}, {{"EMPTY_EXIT_SECS", "2.5"}},
       "error: invalid value '2.5' for '--empty-exit-secs <EMPTY_EXIT_SECS>' (from the environment variable "
       "EMPTY_EXIT_SECS): invalid digit found in string"},
      {"env id in list mode", {"--list-sources"}, {{"SOURCE_ID", "-3"}},
       "error: invalid value '-3' for '--source-id <SOURCE_ID>' (from the environment variable SOURCE_ID): invalid "
       "digit found in string"},
      {"env not UTF-8", {}, {{"SOURCE_ID", "\xff"}},
       "error: the value of '--source-id <SOURCE_ID>' (from the environment variable SOURCE_ID) is not valid UTF-8"},
      {"argument not UTF-8", {"--source-id", "1\xc3"}, {},
       "error: invalid UTF-8 was detected in one or more arguments"},
      {"error before a later help", {"--bogus", "--help"}, {}, "error: unexpected argument '--bogus' found"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = parse(c.args, c.env);
    // Must stop the test on failure, because std::get below throws when r holds Args.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    const ParseExit& e = std::get<ParseExit>(r);
    EXPECT_EQ(e.code, 2);
    // Usage errors leave standard output empty, so a caller reading it never takes an error for a
    // result.
    EXPECT_EQ(e.out, "");
    // Cut at the first line feed, because a refused source type or flag variable adds a second
    // line with the accepted values.
    EXPECT_EQ(e.err.substr(0, e.err.find('\n')), c.message);
    // Searched for rather than compared at a fixed place, so it fits messages of one line and of
    // two. The leading blank line is part of the check.
    EXPECT_NE(e.err.find("\n\nUsage: glimcast.exe [OPTIONS]\n\nFor more information, try '--help'.\n"),
              std::string::npos)
        << e.err;
  }
}

// Looks at the second line of the message, which the table above cuts off.
TEST(Args, TypeErrorListsTheAcceptedValues) {
  // If the value were accepted, std::get would throw and the test would fail here.
  const ParseExit e = std::get<ParseExit>(parse({"--capture-source-type", "generic"}));
  EXPECT_NE(e.err.find("[possible values: screen, window]"), std::string::npos) << e.err;
}

// Both exits carry code 0 and leave the error text empty, in the long and the short spelling.
TEST(Args, VersionAndHelpGoToStandardOutput) {
  for (const char* v : {"--version", "-V"}) {
    const ParseExit e = std::get<ParseExit>(parse({v}));
    EXPECT_EQ(e.code, 0);
    // Compared whole, so a change of the program's version text has to be made here as well.
    EXPECT_EQ(e.out, "glimcast 0.3.0\n");
    EXPECT_EQ(e.err, "");
  }
  for (const char* h : {"--help", "-h"}) {
    // Help wins over anything after it and over bad fallbacks.
    const ParseExit e = std::get<ParseExit>(parse({h, "--bogus"}, {{"CAPTURE_CURSOR", "1"}}));
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.err, "");
    // The about text comes first, ahead of the usage line.
    EXPECT_TRUE(e.out.starts_with("Corvane 会议共享屏幕采集伴随进程（")) << e.out;
    EXPECT_NE(e.out.find("Usage: glimcast.exe [OPTIONS]"), std::string::npos);
    // Looks for pieces instead of the full text, so the layout may change but no listed piece may
    // vanish. "--source-id <SOURCE_ID>" also shows that value options print their placeholder, and
    // "-h, --help" that the short name comes first.
    for (const char* want :
         {"--capture-cursor", "Capture the mouse cursor", "[env: CAPTURE_CURSOR]", "--capture-source-type",
          "Capture a specific source type (screen, window, generic)——list-sources 模式下忽略。", "[default: screen]",
          "[possible values: screen, window]", "[env: EMPTY_EXIT_SECS]", "[default: 90]",
          "房间内无其他参与者持续多少秒后自动退出（0=不自动退；会议收摊/大家走光即停）", "--list-sources",
          "[env: LIST_SOURCES]", "--source-id <SOURCE_ID>", "[env: SOURCE_ID]", "-h, --help", "-V, --version"})
      EXPECT_NE(e.out.find(want), std::string::npos) << want;
    EXPECT_TRUE(e.out.ends_with("\n"));
  }
  // The version after a usage error in the same line is not reached.
  EXPECT_EQ(std::get<ParseExit>(parse({"--empty-exit-secs=x", "--version"})).code, 2);
  // A flag-like value after help/version is not taken.
  EXPECT_EQ(std::get<ParseExit>(parse({"--version=1"})).code, 2);
}

// Calls ParseArgs directly, because parse would put its own path in front. This one has forward
// slashes and no extension, so "glimcast" must remain. The lookup can simply answer nullopt: the
// unknown option ends the parse before any variable is asked for.
TEST(Args, UsageLineNamesTheProgramAsStarted) {
  const ParseResult r = ParseArgs({"/opt/bin/glimcast", "--nope"}, [](std::string_view) { return std::nullopt; });
  EXPECT_NE(std::get<ParseExit>(r).err.find("Usage: glimcast [OPTIONS]"), std::string::npos);
}

}  // namespace
}  // namespace glimcast

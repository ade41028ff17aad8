/*
 * Turns an argument list and an environment lookup into either filled Args or a ParseExit holding
 * the exit code and the text to print. One option table drives the matching, the help and the
 * error texts, and an option's index in it also marks whether the command line gave it. The
 * arguments are walked first, left to right, and the first error, help or version ends the parse.
 * Only after a full walk is the environment asked, for the options not yet seen. Values from both
 * sources go through the same checks.
 */
#include "glimcast/src/lib/args.h"

#include <fmt/format.h>

#include <array>

#include "glimcast/src/lib/texts.h"
#include "pkg/base/text.h"

namespace glimcast {

std::string_view SourceTypeName(SourceType t) { return t == SourceType::Screen ? "screen" : "window"; }

namespace {

// Decides how ParseArgs handles an option: Value needs a text, Flag refuses one on the command
// line, and Help and Version end the parse at once.
enum class Kind { Flag, Value, Help, Version };
// A new value option needs its own case in applyValue, and a new flag its own line in setFlag;
// without it the option is accepted and nothing is stored.
enum class Id { CaptureCursor, CaptureSourceType, EmptyExitSecs, ListSources, SourceId, Help, Version };

// The views own nothing, so the texts they point to must outlive the table.
struct Option {
  Id id;
  Kind kind;
  std::string_view name;  // long name without the dashes
  char short_name;        // 0 when there is none
  std::string_view env;
  std::string_view value_name;
  std::string_view help;
  std::string_view default_text;
  std::string_view possible;  // accepted values, for the help and the error
  bool repeatable;
};

// The order here is the order in the help. The default texts are only printed; the real defaults
// are the initial values in Args, so the two must be changed together.
const std::array<Option, 7> kOptions = {{
    {Id::CaptureCursor, Kind::Flag, "capture-cursor", 0, "CAPTURE_CURSOR", "", texts::kHelpCaptureCursor, "false", "",
     false},
    {Id::CaptureSourceType, Kind::Value, "capture-source-type", 0, "CAPTURE_SOURCE_TYPE", "CAPTURE_SOURCE_TYPE",
     texts::kHelpCaptureSourceType, "screen", "screen, window", true},
    {Id::EmptyExitSecs, Kind::Value, "empty-exit-secs", 0, "EMPTY_EXIT_SECS", "EMPTY_EXIT_SECS",
     texts::kHelpEmptyExitSecs, "90", "", false},
    {Id::ListSources, Kind::Flag, "list-sources", 0, "LIST_SOURCES", "", texts::kHelpListSources, "false", "", false},
    {Id::SourceId, Kind::Value, "source-id", 0, "SOURCE_ID", "SOURCE_ID", texts::kHelpSourceId, "", "", false},
    {Id::Help, Kind::Help, "help", 'h', "", "", "Print help", "", "", false},
    {Id::Version, Kind::Version, "version", 'V', "", "", "Print version", "", "", false},
}};

// The program file name as started, without its folder.
std::string programName(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return texts::kName;
  const std::string& p = argv[0];
  // Both separators count on every platform: "C:\bin\x.exe" gives "x.exe" and "/opt/bin/x" gives
  // "x".
  const size_t cut = p.find_last_of("/\\");
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

std::string usageLine(const std::string& prog) { return fmt::format("Usage: {} [OPTIONS]", prog); }

std::string display(const Option& o) {
  std::string s = fmt::format("--{}", o.name);
  if (o.kind == Kind::Value) s += fmt::format(" <{}>", o.value_name);
  return s;
}

std::string helpText(const std::string& prog) {
  std::string s = fmt::format("{}\n\n{}\n\nOptions:\n", texts::kAbout, usageLine(prog));
  for (const Option& o : kOptions) {
    // Six blanks are as wide as "  -h, ", so the long names line up whether or not there is a
    // short one.
    s += o.short_name ? fmt::format("  -{}, ", o.short_name) : std::string(6, ' ');
    s += display(o) + "\n";
    s += fmt::format("          {}\n", o.help);
    if (!o.env.empty()) s += fmt::format("          [env: {}]\n", o.env);
    if (!o.default_text.empty()) s += fmt::format("          [default: {}]\n", o.default_text);
    if (!o.possible.empty()) s += fmt::format("          [possible values: {}]\n", o.possible);
    s += "\n";
  }
  // Each option ends in a blank line; this takes one newline off the last, and ParseArgs appends
  // one when it returns the help.
  s.pop_back();
  return s;
}

ParseExit usageError(const std::string& prog, const std::string& message) {
  return ParseExit{2, {}, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usageLine(prog))};
}

// Unsigned decimal, an optional leading "+", no fraction, no overflow.
std::optional<std::string> parseU64(std::string_view s, uint64_t& out) {
  // Only one sign is taken off: "++1" leaves "+1", which fails as a digit, and "+" alone leaves
  // the empty text refused next.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::string("cannot parse integer from empty string");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161 a final 5 just fits as UINT64_MAX; for a final 6 the limit drops to
    // 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::string("number too large to fit in target type");
    v = v * 10 + d;
  }
  // Written only on success, so a refused text leaves the caller's number as it was.
  out = v;
  return std::nullopt;
}

// Checks and stores one value of a value option; returns the reason when it is refused.
std::optional<std::string> applyValue(const Option& o, std::string_view v, Args& args) {
  uint64_t n = 0;
  switch (o.id) {
    case Id::CaptureSourceType:
      if (v == "screen") {
        args.capture_source_type = SourceType::Screen;
      } else if (v == "window") {
        args.capture_source_type = SourceType::Window;
      } else {
        // Each reason brings its own lead-in, a line break here and ": " for numbers, because the
        // caller puts it straight after the option's name.
        return fmt::format("\n  [possible values: {}]", o.possible);
      }
      return std::nullopt;
    case Id::EmptyExitSecs:
      if (auto why = parseU64(v, n)) return ": " + *why;
      args.empty_exit_secs = n;
      return std::nullopt;
    case Id::SourceId:
      if (auto why = parseU64(v, n)) return ": " + *why;
      args.source_id = n;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void setFlag(Id id, bool on, Args& args) {
  if (id == Id::CaptureCursor) args.capture_cursor = on;
  if (id == Id::ListSources) args.list_sources = on;
}

const Option* findLong(std::string_view name) {
  for (const Option& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

// The whole argument must be two characters, so "-hV" is no match. Testing short_name first keeps
// a dash followed by a NUL from matching the options that have no short name.
const Option* findShort(std::string_view arg) {
  for (const Option& o : kOptions)
    if (o.short_name && arg.size() == 2 && arg[0] == '-' && arg[1] == o.short_name) return &o;
  return nullptr;
}

}  // namespace

ParseResult ParseArgs(const std::vector<std::string>& argv, const EnvFn& env) {
  const std::string prog = programName(argv);
  Args args;
  std::array<bool, kOptions.size()> seen{};

  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Checked before anything else because the later messages quote the argument.
    if (!text::ValidUTF8(a)) return usageError(prog, "invalid UTF-8 was detected in one or more arguments");
    const Option* o = findShort(a);
    std::optional<std::string> joined;
    // The length test leaves a bare "--" unmatched, so it is reported as unexpected.
    if (!o && a.size() > 2 && a.starts_with("--")) {
      // The first "=" splits name from value: in "--source-id=7" it is at 11, so the name is the 9
      // characters from 2 on. "--source-id=" gives an empty value, which differs from none.
      const size_t eq = a.find('=');
      o = findLong(std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
      if (eq != std::string::npos) joined = a.substr(eq + 1);
    }
    if (!o) return usageError(prog, fmt::format("unexpected argument '{}' found", a));
    // Both finders return a pointer into kOptions, so the difference is the table index.
    const size_t idx = static_cast<size_t>(o - kOptions.data());

    // Stands before the help and version exits, so "--help=1" is an error.
    if (o->kind != Kind::Value && joined)
      return usageError(prog, fmt::format("unexpected value '{}' for '{}' found; no more were expected", *joined,
                                          display(*o)));
    if (o->kind == Kind::Help) return ParseExit{0, helpText(prog) + "\n", {}};
    if (o->kind == Kind::Version) return ParseExit{0, fmt::format("{} {}\n", texts::kName, texts::kVersion), {}};
    if (seen[idx] && !o->repeatable)
      return usageError(prog, fmt::format("the argument '{}' cannot be used multiple times", display(*o)));
    seen[idx] = true;
    if (o->kind == Kind::Flag) {
      setFlag(o->id, true, args);
      continue;
    }
    if (!joined) {
      // A following option is never taken as a value; no accepted value begins with "-".
      if (i + 1 >= argv.size() || argv[i + 1].starts_with('-'))
        return usageError(prog, fmt::format("a value is required for '{}' but none was supplied", display(*o)));
      // Moves i on as well, or the loop would read the value again as an argument.
      joined = argv[++i];
      if (!text::ValidUTF8(*joined)) return usageError(prog, "invalid UTF-8 was detected in one or more arguments");
    }
    if (auto why = applyValue(*o, *joined, args))
      return usageError(prog, fmt::format("invalid value '{}' for '{}'{}", *joined, display(*o), *why));
  }

  // Fallbacks only for the options the command line left out, checked like its values.
  for (size_t idx = 0; idx < kOptions.size(); ++idx) {
    const Option& o = kOptions[idx];
    // Skipping before the lookup means a bad variable does no harm when the command line gave the
    // option. Help and version have no variable.
    if (seen[idx] || o.env.empty()) continue;
    const std::optional<std::string> v = env(o.env);
    if (!v) continue;
    const std::string from = fmt::format("'{}' (from the environment variable {})", display(o), o.env);
    if (!text::ValidUTF8(*v)) return usageError(prog, fmt::format("the value of {} is not valid UTF-8", from));
    if (o.kind == Kind::Flag) {
      // Unlike on the command line, a flag's variable carries a text, and "false" is a valid way
      // to leave it off.
      if (*v != "true" && *v != "false")
        return usageError(prog, fmt::format("invalid value '{}' for {}\n  [possible values: true, false]", *v, from));
      setFlag(o.id, *v == "true", args);
    } else if (auto why = applyValue(o, *v, args)) {
      return usageError(prog, fmt::format("invalid value '{}' for {}{}", *v, from, *why));
    }
  }
  return args;
}

}  // namespace glimcast

/*
 * Turns the command line into an options value or the text of the first error. parseArgs walks the
 * arguments, looks each name up in a table and either sets a flag or hands the value to that row's
 * function, which parses it and stores the result. Rectangles and points are split at commas and
 * read by parseNumber, which checks the shape of the text before converting it. Errors travel back
 * as messages, and nothing is printed here.
 */
#include "cmd/snipwell/args.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include "cmd/snipwell/texts.h"
#include "pkg/base/text.h"

namespace snipwell {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits at every ",".
std::vector<std::string_view> splitCommas(std::string_view s) {
  // Empty pieces are kept, so the count is the number of commas plus one: "1,,2" gives three parts
  // and an empty text gives one. The parts are views into the caller's text.
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t cut = s.find(',');
    parts.push_back(s.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    s.remove_prefix(cut + 1);
  }
}

using Apply = std::optional<std::string> (*)(std::string_view value, options& o);

// A row has either apply or set, and the other is null; parseArgs tells a flag by the null apply.
// An apply function returns nothing on success and the full error message otherwise.
struct Option {
  std::string_view name;
  Apply apply;  // null for a flag
  void (*set)(options& o);  // the flag's effect
  // The message for an absent value; when empty, parseArgs uses the general one with the option's
  // name.
  std::string_view missing;
};

std::string prefixed(std::string_view option, const zum::Error& e) {
  return fmt::format(texts::kOptionError, option, e.message);
}

// Adding an option means adding a row and raising the array size. A repeated option overwrites its
// earlier value, except --shot, which appends.
const std::array<Option, 15> kOptions = {{
    {"--out", [](std::string_view v, options& o) -> std::optional<std::string> {
       o.out = v;
       return std::nullopt;
     }, nullptr, ""},
    {"--canvas", [](std::string_view v, options& o) -> std::optional<std::string> {
       auto r = parseRect(v);
       if (!r) return prefixed("--canvas", r.error());
       o.canvas = *r;
       return std::nullopt;
     }, nullptr, ""},
    {"--shot", [](std::string_view v, options& o) -> std::optional<std::string> {
       // Cuts at the first equals sign, so the text after it may contain more: "0,0,10,10=a=b.png"
       // keeps "a=b.png".
       const size_t eq = v.find('=');
       if (eq == std::string_view::npos) return fmt::format(texts::kShotNoEquals, v);
       auto r = parseRect(v.substr(0, eq));
       if (!r) return prefixed("--shot", r.error());
       o.shots.push_back(shotArg{*r, std::string(v.substr(eq + 1))});
       return std::nullopt;
     }, nullptr, ""},
    {"--mode", [](std::string_view v, options& o) -> std::optional<std::string> {
       if (v == "region") {
         o.mode = Mode::Region;
       } else if (v == "window") {
         o.mode = Mode::Window;
       } else if (v == "screen") {
         o.mode = Mode::Screen;
       } else {
         return fmt::format(texts::kBadMode, v);
       }
       return std::nullopt;
     }, nullptr, ""},
    {"--pin", [](std::string_view v, options& o) -> std::optional<std::string> {
       o.pin = v;
       return std::nullopt;
     }, nullptr, ""},
    {"--at", [](std::string_view v, options& o) -> std::optional<std::string> {
       auto r = parsePoint(v);
       if (!r) return prefixed("--at", r.error());
       o.at = *r;
       return std::nullopt;
     }, nullptr, ""},
    {"--scale", [](std::string_view v, options& o) -> std::optional<std::string> {
       auto r = parseNumber(v);
       // parseNumber gives no reason for a refusal, so the message is put together here.
       if (!r) return fmt::format(texts::kOptionError, "--scale", fmt::format(texts::kNotNumber, text::Quote(v)));
       o.scale = *r;
       return std::nullopt;
     }, nullptr, ""},
    {"--selfcheck", [](std::string_view v, options& o) -> std::optional<std::string> {
       o.selfcheck = v;
       return std::nullopt;
     }, nullptr, ""},
    {"--probe-pick", [](std::string_view v, options& o) -> std::optional<std::string> {
       auto r = parsePoint(v);
       if (!r) return prefixed("--probe-pick", r.error());
       o.probePick = *r;
       return std::nullopt;
     }, nullptr, ""},
    {"--pw-probe", [](std::string_view v, options& o) -> std::optional<std::string> {
       o.pwProbe = v;
       return std::nullopt;
     }, nullptr, texts::kMissingOutDir},
    {"--pw-probe-fallback", nullptr, [](options& o) { o.pwProbeFallback = true; }, ""},
    {"--dump-toolbar", [](std::string_view v, options& o) -> std::optional<std::string> {
       auto r = parseRect(v);
       if (!r) return prefixed("--dump-toolbar", r.error());
       o.dumpToolbar = *r;
       return std::nullopt;
     }, nullptr, ""},
    {"--auto-exit-ms", [](std::string_view v, options& o) -> std::optional<std::string> {
       auto r = parseInteger(v);
       if (!r) return fmt::format(texts::kOptionError, "--auto-exit-ms", fmt::format(texts::kNotInteger, text::Quote(v)));
       o.autoExitMs = *r;
       return std::nullopt;
     }, nullptr, ""},
    {"--help", nullptr, [](options& o) { o.help = true; }, ""},
    {"--version", nullptr, [](options& o) { o.version = true; }, ""},
}};

// Matches the whole name, so --pw-probe and --pw-probe-fallback stay apart. The result points into
// the static table; null means unknown.
const Option* find(std::string_view name) {
  for (const Option& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

// Whether the whole text is a decimal number: sign, digits with at most one point (at least
// one digit), and an exponent with at least one digit. Also gives the power of ten of its
// leading digit, roughly, so that a value out of range can be told too large or too small.
bool decimalShape(std::string_view s, int64_t& magnitude) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  int64_t intDigits = 0, fracZeros = 0;
  bool any = false, significant = false, point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!isDigit(c)) break;
    any = true;
    if (c != '0') significant = true;
    // Leading zeros do not count: "0012" gives 2. After the point, zeros before the first other
    // digit are counted instead, so "0.001" gives 2 there.
    if (!point && significant) ++intDigits;
    if (point && !significant) ++fracZeros;
  }
  // Refuses "." and a lone sign, while "5." and ".5" pass. Words such as "inf" and "nan", which
  // from_chars would accept, also stop here.
  if (!any) return false;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size() || !isDigit(s[i])) return false;
    // The cap keeps a long run of exponent digits from overflowing, and is still far beyond the
    // range of a double.
    for (; i < s.size() && isDigit(s[i]); ++i) exp = std::min<int64_t>(exp * 10 + (s[i] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  // "12.5e3" gives 2 + 3 = 5 and "1e-400" gives 1 - 400 = -399.
  magnitude = (intDigits > 0 ? intDigits : -fracZeros) + exp;
  // Leftover characters, as in "12px", make the text no number.
  return i == s.size();
}

}  // namespace

std::optional<double> parseNumber(std::string_view s) {
  int64_t magnitude = 0;
  if (!decimalShape(s, magnitude)) return std::nullopt;
  const bool neg = s.starts_with('-');
  // from_chars does not take a leading plus. The shape check has already refused a second sign
  // after it.
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports too large and too small with the same code and leaves v untouched, so the
  // magnitude decides: "1e400" is refused, while "-1e-400" becomes a negative zero.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude > 0) return std::nullopt;
    return neg ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> parseInteger(std::string_view s) {
  // from_chars takes a minus but no plus; a plus before a minus stays refused.
  if (s.starts_with('+') && s.size() > 1 && isDigit(s[1])) s.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Stopping before the end refuses "1.5" and "5 "; a value beyond 64 bits and an empty text come
  // back as an error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

zum::Result<shotwin::Rect> parseRect(std::string_view s) {
  const std::vector<std::string_view> parts = splitCommas(s);
  if (parts.size() != 4) return zum::Fail(fmt::format(texts::kRectParts, text::Quote(s)));
  std::array<double, 4> v{};
  for (size_t i = 0; i < 4; ++i) {
    auto n = parseNumber(text::Trim(parts[i]));
    // The part is named counting from 1: "1,2,x,4" blames part 3. Blanks around a part are trimmed
    // for parsing, but the message quotes it as given.
    if (!n) return zum::Fail(fmt::format(texts::kRectPartNaN, i + 1, text::Quote(parts[i])));
    v[i] = *n;
  }
  return shotwin::Rect{v[0], v[1], v[2], v[3]};
}

zum::Result<shotwin::Point> parsePoint(std::string_view s) {
  const std::vector<std::string_view> parts = splitCommas(s);
  if (parts.size() != 2) return zum::Fail(fmt::format(texts::kPointParts, text::Quote(s)));
  auto x = parseNumber(text::Trim(parts[0]));
  auto y = parseNumber(text::Trim(parts[1]));
  // Either bad half quotes the whole text, without saying which one it was.
  if (!x || !y) return zum::Fail(fmt::format(texts::kPointNaN, text::Quote(s)));
  return shotwin::Point{*x, *y};
}

zum::Result<options> parseArgs(const std::vector<std::string>& args) {
  options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) return zum::Fail(fmt::format(texts::kUnknownArg, a));
    const size_t eq = a.find('=');
    // Without an equals sign eq is npos and substr takes the whole argument.
    const Option* opt = find(std::string_view(a).substr(0, eq));
    if (!opt) return zum::Fail(fmt::format(texts::kUnknownArg, a));
    // Handled before any value is looked for, so a flag never swallows the argument after it.
    if (!opt->apply) {
      opt->set(o);
      continue;
    }
    std::string_view value;
    if (eq != std::string::npos) {
      value = std::string_view(a).substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: "--out --help" stores "--help" as the
      // output. The index moves on so that it is not read again as an option.
      value = args[++i];
    } else {
      return zum::Fail(opt->missing.empty() ? fmt::format(texts::kMissingValue, opt->name) : std::string(opt->missing));
    }
    // The first refusal ends the parse, and the options gathered so far are dropped.
    if (auto why = opt->apply(value, o)) return zum::Fail(std::move(*why));
  }
  return o;
}

std::string_view usageText() { return texts::kUsage; }

// Gives back the words that --mode accepts. Region leaves the switch and shares the final return,
// which also answers for a value outside the enum.
std::string_view modeName(Mode m) {
  switch (m) {
    case Mode::Window: return "window";
    case Mode::Screen: return "screen";
    case Mode::Region: break;
  }
  return "region";
}

}  // namespace snipwell

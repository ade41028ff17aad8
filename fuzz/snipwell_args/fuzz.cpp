// CorvaneShot's command line: any arguments end in help or version on standard output, an error
// line and the usage on standard error, or exactly one mode, and never in another exit code.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cmd/snipwell/run.h"
#include "fuzz/check.h"
#include "pkg/base/text.h"

namespace {

// Differs from 0 and 30, the two codes run is checked for on its own endings, so a stub mode's
// return can be told apart from them.
constexpr int kModeChosen = 77;

// Infinity and NaN both fail here, so a number that slipped through parsing in any one of the four
// fields is caught.
bool finite(const shotwin::Rect& r) {
  return std::isfinite(r.X) && std::isfinite(r.Y) && std::isfinite(r.W) && std::isfinite(r.H);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // NUL-separated arguments.
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool utf8 = true;
  // Empty pieces are kept: "a\0\0b" gives "a", "" and "b", a trailing NUL adds one last empty
  // argument, and an input of no bytes still gives one empty argument.
  while (true) {
    const size_t cut = in.find('\0');
    args.emplace_back(in.substr(0, cut));
    utf8 = utf8 && text::ValidUTF8(args.back());
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 1);
  }

  // Parsed here as well as inside run, so that the exit code below can be held against what the
  // parser said about the same arguments.
  auto parsed = snipwell::parseArgs(args);
  if (parsed) {
    const snipwell::options& o = *parsed;
    FUZZ_CHECK(std::isfinite(o.scale) && finite(o.canvas) && std::isfinite(o.at.X) && std::isfinite(o.at.Y));
    for (const auto& s : o.shots) FUZZ_CHECK(finite(s.rect));
    if (o.dumpToolbar) FUZZ_CHECK(finite(*o.dumpToolbar));
    if (o.probePick) FUZZ_CHECK(std::isfinite(o.probePick->X) && std::isfinite(o.probePick->Y));
  }

  std::string out, err;
  int modes = 0;
  snipwell::Streams io;
  io.out = [&](std::string_view s) { out += s; };
  io.err = [&](std::string_view s) { err += s; };
  snipwell::Modes m;
  // Shared by all the stubs, so the count also shows a run that starts two modes.
  auto chosen = [&] {
    ++modes;
    return kModeChosen;
  };
  m.dumpToolbar = [&](const shotwin::Rect&, const snipwell::options&) { return chosen(); };
  m.pwProbe = m.pin = m.selfCheck = m.overlay = [&](const snipwell::options&) { return chosen(); };
  m.probe = [&](double, double) { return chosen(); };

  const int code = snipwell::run(args, m, io);
  if (code == 30) {
    FUZZ_CHECK(!parsed && out.empty() && modes == 0);
    FUZZ_CHECK(err == "CorvaneShot: " + parsed.error().message + "\n" + std::string(snipwell::usageText()));
    // One line, unless an argument brought its own line feed.
    const bool feedIn =
        std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.find('\n') != std::string::npos; });
    FUZZ_CHECK(feedIn || parsed.error().message.find('\n') == std::string::npos);
    // Valid arguments must not be cut in the middle of a character when the message quotes them.
    if (utf8) FUZZ_CHECK(text::ValidUTF8(err));
  } else if (code == 0) {
    FUZZ_CHECK(parsed && (parsed->help || parsed->version) && err.empty() && !out.empty() && modes == 0);
  } else {
    FUZZ_CHECK(code == kModeChosen && parsed && modes == 1 && out.empty() && err.empty());
  }
  return 0;
}

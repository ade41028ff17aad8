// Stands in for the screenshot program. It appends its arguments, one a line and an empty line
// after them, to SHOTFAKE_ARGV; then, by its environment:
//   SHOTFAKE_HANG=1      sleeps ten minutes first (to be killed at a deadline)
//   SHOTFAKE_COPY=frozen copies the first --shot image to --out; any other value is a PNG to copy
//   SHOTFAKE_EMPTY=1     leaves an empty --out
//   SHOTFAKE_STDERR      writes this text ("\n" for line feeds) to standard error
//   SHOTFAKE_EXIT        exits with this code (0 when unset)
#include <string>
#include <vector>

#include "tests/fakes/fakeio.h"

int main(int argc, char** argv) {
  fakeio::binaryOutput();
  std::vector<std::string> args = fakeio::args(argc, argv);
  args.erase(args.begin());
  if (auto log = fakeio::env("SHOTFAKE_ARGV"); !log.empty()) {
    std::string text;
    for (const auto& a : args) text += a + "\n";
    fakeio::writeFile(log, text + "\n", true);
  }
  if (fakeio::env("SHOTFAKE_HANG") == "1") fakeio::sleepMs(600000);
  std::string out, shot;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--out") out = args[i + 1];
    if (args[i] == "--shot" && shot.empty()) shot = args[i + 1].substr(args[i + 1].find('=') + 1);
  }
  if (auto copy = fakeio::env("SHOTFAKE_COPY"); !copy.empty() && !out.empty()) {
    std::string data;
    if (!fakeio::readFile(copy == "frozen" ? shot : copy, data)) {
      std::fprintf(stderr, "shotfake: cannot read %s\n", copy.c_str());
      return 3;
    }
    fakeio::writeFile(out, data);
  }
  if (fakeio::env("SHOTFAKE_EMPTY") == "1" && !out.empty()) fakeio::writeFile(out, "");
  if (auto err = fakeio::unescape(fakeio::env("SHOTFAKE_STDERR")); !err.empty()) std::fputs(err.c_str(), stderr);
  auto code = fakeio::env("SHOTFAKE_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}

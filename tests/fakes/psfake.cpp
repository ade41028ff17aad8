// Stands in for PowerShell. Called as "-NoProfile -STA -Command <script>", it reads the paths
// out of the script's single-quoted strings by PowerShell's rules (any of ' ‘ ’ ‚ ‛ opens and
// closes a string; a doubled one stands for itself), logs what it found to PSFAKE_LOG as
// "key=value" lines (kind, marker, png, budget, target, default) and plays PSFAKE_PLAY: steps
// split by "|":
//   armed, ok, cancelled, write:<text>  write the marker file ("\n" line feed, "\B" byte-order mark)
//   png:<file>          copy a PNG to the script's image path
//   pick:<text>         the dialog's choice: written beside the path file and renamed onto it
//   pick-default        choose the default that the script preselects
//   wait-opened         wait (up to a minute) until PSFAKE_OPENED exists
//   sleep:<ms>, hang    wait
//   stderr:<text>       write to standard error
//   exit:<code>         end now with that code
// Without PSFAKE_PLAY it does nothing and exits 0, as Wine's PowerShell does.
// Called any other way it plays the opener of "ms-screenclip:": it appends its arguments to
// PSFAKE_OPENED and exits with PSFAKE_OPENER_EXIT.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/fakes/fakeio.h"

namespace {

// The length of the quote character at s[i], 0 when there is none.
size_t quoteAt(const std::string& s, size_t i) {
  if (s[i] == '\'') return 1;
  if (i + 2 < s.size() && uint8_t(s[i]) == 0xE2 && uint8_t(s[i + 1]) == 0x80 && uint8_t(s[i + 2]) >= 0x98 &&
      uint8_t(s[i + 2]) <= 0x9B)
    return 3;
  return 0;
}

// The single-quoted string that begins right after key, or "" (found false) when none.
std::string quotedAfter(const std::string& script, const std::string& key, bool& found) {
  found = false;
  size_t at = script.find(key);
  if (at == std::string::npos) return "";
  size_t i = at + key.size();
  size_t q = quoteAt(script, i);
  if (!q) return "";
  i += q;
  std::string out;
  while (i < script.size()) {
    if (size_t n = quoteAt(script, i)) {
      if (size_t m = i + n < script.size() ? quoteAt(script, i + n) : 0) {
        out += script.substr(i + n, m);
        i += n + m;
        continue;
      }
      found = true;
      return out;
    }
    out += script[i++];
  }
  return "";
}

std::string numberAfter(const std::string& script, const std::string& key) {
  size_t at = script.find(key);
  if (at == std::string::npos) return "";
  std::string n;
  for (size_t i = at + key.size(); i < script.size() && (isdigit(uint8_t(script[i])) || script[i] == '-'); ++i) n += script[i];
  return n;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

int opener(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 1; i < argv.size(); ++i) line += (i > 1 ? " " : "") + argv[i];
  if (auto log = fakeio::env("PSFAKE_OPENED"); !log.empty()) fakeio::writeFile(log, line + "\n", true);
  auto code = fakeio::env("PSFAKE_OPENER_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}

}  // namespace

int main(int argc, char** rawArgv) {
  fakeio::binaryOutput();
  const auto argv = fakeio::args(argc, rawArgv);
  if (argv.size() != 5 || argv[1] != "-NoProfile" || argv[3] != "-Command") return opener(argv);
  const std::string script = argv[4];
  bool found = false;
  std::string log;
  const bool watcher = script.find("GetClipboardSequenceNumber") != std::string::npos;
  log += std::string("kind=") + (watcher ? "watch" : "pick") + "\n";
  log += "sta=" + argv[2] + "\n";
  const std::string marker = quotedAfter(script, "$marker = ", found);
  if (found) log += "marker=" + marker + "\n";
  const std::string png = quotedAfter(script, "$png = ", found);
  if (found) log += "png=" + png + "\n";
  if (auto b = numberAfter(script, "AddMilliseconds("); !b.empty()) log += "budget=" + b + "\n";
  const std::string target = quotedAfter(script, "$target = ", found);
  if (found) log += "target=" + target + "\n";
  const std::string def = quotedAfter(script, "$f.SelectedPath = ", found);
  if (found) log += "default=" + def + "\n";
  if (script.find("TopMost = $true") != std::string::npos) log += "topmost=1\n";
  if (auto path = fakeio::env("PSFAKE_LOG"); !path.empty()) fakeio::writeFile(path, log, true);

  for (const auto& step : split(fakeio::env("PSFAKE_PLAY"), '|')) {
    const size_t colon = step.find(':');
    const std::string verb = step.substr(0, colon), arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "armed" || verb == "ok" || verb == "cancelled") {
      fakeio::writeFile(marker, verb);
    } else if (verb == "write") {
      fakeio::writeFile(marker, fakeio::unescape(arg));
    } else if (verb == "png") {
      std::string data;
      if (fakeio::readFile(arg, data)) fakeio::writeFile(png, data);
    } else if (verb == "pick" || verb == "pick-default") {
      fakeio::writeFile(target + ".part", verb == "pick" ? arg : def);
      std::error_code ec;
      std::filesystem::rename(fakeio::fsPath(target + ".part"), fakeio::fsPath(target), ec);
    } else if (verb == "wait-opened") {
      std::string seen;
      for (int i = 0; i < 600 && !fakeio::readFile(fakeio::env("PSFAKE_OPENED"), seen); ++i) fakeio::sleepMs(100);
    } else if (verb == "sleep") {
      fakeio::sleepMs(std::atol(arg.c_str()));
    } else if (verb == "hang") {
      fakeio::sleepMs(600000);
    } else if (verb == "stderr") {
      std::fputs(fakeio::unescape(arg).c_str(), stderr);
      std::fflush(stderr);
    } else if (verb == "exit") {
      return std::atoi(arg.c_str());
    }
  }
  return 0;
}

/*
 * Finds a browser to start, judges captures by their magenta share and runs the probe over its
 * targets. Desktop work comes in from outside: startAnyBrowser goes through the callbacks of
 * browserEnv, runProbeTargets through a probeHost. For each target launch comes first, and probe
 * follows if it succeeded; the counts then give the verdict and the exit code.
 */
#include "cmd/snipwell/pwprobe.h"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/snipwell/texts.h"
#include "pkg/base/text.h"
#include "pkg/sys/fs.h"

namespace snipwell {

std::string expandEnvRefs(std::string_view s, const envLookup& lookup) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // The scan resumes behind the closing brace, so a value that itself holds "${" is not expanded
    // again. An opening without a close ends the loop and goes out with the tail: with A = 1,
    // "${A}x${B" gives "1x${B".
    size_t open = s.find("${", i);
    if (open == std::string_view::npos) break;
    size_t close = s.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.append(s.substr(i, open - i));
    if (auto v = lookup(s.substr(open + 2, close - open - 2))) out += *v;
    i = close + 1;
  }
  out.append(s.substr(i));
  return out;
}

bool needsExistence(std::string_view candidate) {
  return (candidate.size() >= 2 && candidate[1] == ':') || candidate.starts_with('$');
}

zum::Status startAnyBrowser(const browserEnv& env) {
  const std::vector<std::string> args(std::begin(kBrowserArgs), std::end(kBrowserArgs));
  int attempts = 0;
  std::optional<zum::Error> last;
  for (const char* c : kBrowserCandidates) {
    std::string path = expandEnvRefs(c, env.lookup);
    // Asks with c, not path: an unset variable turns "${ProgramFiles}\x" into "\x", which would
    // pass for a bare name and be started without the file check.
    if (needsExistence(c) && !env.exists(path)) continue;
    ++attempts;
    auto started = env.start(path, args);
    if (started) return zum::Ok();
    last = started.error();
  }
  // Candidates skipped for a missing file are not in attempts: with none of the seven folder paths
  // present and the five bare names failing, it is 5.
  return zum::Fail(fmt::format(texts::kPWNoBrowser, attempts, last ? last->message : texts::kPWNilError));
}

double magentaRatio(const shotwin::Image* img) {
  if (!img || img->EmptyBounds() || !img->Pix.data()) return 0;
  // One step for both axes, taken from the width: 1920 × 1080 gives step 20, so 96 columns and 54
  // rows. Below 192 wide the step is 1.
  const int step = std::max(1, img->Width() / 96);
  long samples = 0, magenta = 0;
  for (int y = img->MinY; y < img->MaxY; y += step) {
    for (int x = img->MinX; x < img->MaxX; x += step) {
      const uint8_t* p = img->Pix.data() + img->Offset(x, y);
      ++samples;
      // Red and blue face the same limit, so their order in memory does not matter; (255, 0, 255)
      // counts, (200, 0, 255) just misses.
      if (p[1] < 60 && p[0] > 200 && p[2] > 200) ++magenta;
    }
  }
  return samples ? double(magenta) / double(samples) : 0;
}

bool probePassed(bool ok, bool hasImage, double pwMagenta, bool finalBlank) {
  // magentaRatio gives 0 for a missing image, the same as for an uncovered one, so hasImage is
  // asked separately. A share of exactly 0.5 fails.
  return ok && hasImage && pwMagenta < 0.5 && !finalBlank;
}

std::string probeLabel(int i, int n) { return fmt::format(texts::kPWLabel, i, n); }

std::string probeLine(const probeReport& r) {
  return fmt::format(texts::kPWResult, r.label, r.name, text::QuoteASCII(r.cls), text::QuoteASCII(r.title), r.left,
                     r.top, r.width, r.height, r.reused ? 1 : 0, r.method, r.ok, r.finalBlank, r.pwBlank, r.pwInk,
                     r.ink, r.pwMagenta, r.screenMagenta, r.png, r.pass, r.candidates, r.probed, r.finalHwnd);
}

std::string probeSkipLine(std::string_view label, std::string_view name, std::string_view reason) {
  return fmt::format(texts::kPWSkip, label, name, text::QuoteASCII(reason));
}

std::string probeBadRectLine(std::string_view label, std::string_view name) {
  return fmt::format(texts::kPWBadRect, label, name);
}

std::string probeWarnLine(const char* kind, std::string_view label, std::string_view name, std::string_view error) {
  // The format arrives as a run-time pointer, so fmt can't check it while compiling; a kind whose
  // placeholders don't fit the three arguments throws here.
  return fmt::format(fmt::runtime(kind), label, name, text::QuoteASCII(error));
}

std::string probeStillOpenLine(std::string_view name, uintptr_t hwnd) {
  return fmt::format(texts::kPWStillOpen, name, hwnd);
}

std::string probeFileName(const char* prefix, std::string_view name) {
  return std::string(prefix) + std::string(name) + texts::kPWPngSuffix;
}

zum::Error unknownTargetError(std::string_view name) {
  return zum::Error{fmt::format(texts::kPWUnknownTarget, name), {}};
}

zum::Error noWindowError(std::string_view cls, std::string_view title) {
  return zum::Error{fmt::format(texts::kPWNoWindow, cls, text::Quote(title)), {}};
}

int runProbeTargets(const std::string& outDir, bool forceFallback, probeHost& host, const Streams& io) {
  // Without the folder nothing is launched, so this return owes no clean-up. Past it, cleanup runs
  // for each target, also one whose launch failed, which the host must accept.
  if (auto made = sys::MakeDirs(outDir, 0755); !made) {
    io.Error(fmt::format(texts::kPWNoOutDir, outDir, made.error().message));
    return kExitError;
  }
  io.out(fmt::format(texts::kPWStart, outDir, forceFallback));
  int passes = 0, fails = 0, skips = 0;
  for (int i = 0; i < kProbeTargetCount; ++i) {
    const std::string label = probeLabel(i + 1, kProbeTargetCount);
    if (auto launched = host.launch(i); !launched) {
      io.out(probeSkipLine(label, kProbeTargets[i].name, launched.error().message));
      ++skips;
    } else if (host.probe(i, label)) {
      ++passes;
    } else {
      ++fails;
    }
  }
  io.out(fmt::format(texts::kPWSummary, kProbeTargetCount, passes, fails, skips, outDir));
  // Each target adds to exactly one counter, so 3 passes and 1 skip also end in kExitError.
  const bool allPass = passes == kProbeTargetCount && fails == 0;
  io.out(allPass ? texts::kPWAllPass : texts::kPWNotAllPass);
  // Target windows stay open until the verdict is out.
  for (int i = 0; i < kProbeTargetCount; ++i) host.cleanup(i);
  return allPass ? kExitDone : kExitError;
}

}  // namespace snipwell

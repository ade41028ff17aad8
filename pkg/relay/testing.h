#pragma once
// Test helpers of the screenshot and share handlers: where the stand-in programs are, and
// what they logged.
#include <map>
#include <string>
#include <vector>

#include "pkg/sys/testdata/procfake.h"

namespace relay::testing {

inline std::string Shotfake() { return BuiltProgramPath(ZUM_SHOTFAKE); }
inline std::string Psfake() { return BuiltProgramPath(ZUM_PSFAKE); }
inline std::string Glimfake() { return BuiltProgramPath(ZUM_GLIMFAKE); }

// The argument lists that shotfake logged, one per run.
inline std::vector<std::vector<std::string>> ArgvRuns(const std::string& log) {
  std::vector<std::vector<std::string>> runs(1);
  std::string text = ReadTestFile(log), line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
    } else if (line.empty()) {
      runs.emplace_back();
    } else {
      runs.back().push_back(line), line.clear();
    }
  }
  runs.pop_back();
  return runs;
}

// The "key=value" lines psfake logged (the last run's value of each key).
inline std::map<std::string, std::string> PsLog(const std::string& log) {
  std::map<std::string, std::string> out;
  std::string text = ReadTestFile(log);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    start = nl + 1;
  }
  return out;
}

}  // namespace relay::testing

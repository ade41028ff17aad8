#pragma once
// Where the test child program lies, as the running test program must name it.
#include <string>

inline std::string ProcfakePath() {
  std::string p = ZUM_PROCFAKE;
#ifdef _WIN32
  // Under Wine the build folder is reached through drive Z:.
  if (!p.empty() && p[0] == '/') {
    for (char& c : p)
      if (c == '/') c = '\\';
    p = "Z:" + p;
  }
#endif
  return p;
}

// The program as a word of a shell command line.
inline std::string ProcfakeCommand(const std::string& steps) { return "\"" + ProcfakePath() + "\" " + steps; }

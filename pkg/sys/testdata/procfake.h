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

#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

// The whole file, or "" when it cannot be read.
inline std::string ReadTestFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits until the file holds want, or the limit passes.
inline bool WaitForText(const std::string& path, std::string_view want, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ReadTestFile(path).find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

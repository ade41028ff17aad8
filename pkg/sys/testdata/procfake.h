#pragma once
// Where the test child program lies, as the running test program must name it.
#include <string>

// A program of the build folder as the running test program must name it.
inline std::string BuiltProgramPath(std::string p) {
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

#ifdef ZUM_PROCFAKE
inline std::string ProcfakePath() { return BuiltProgramPath(ZUM_PROCFAKE); }

// The program as a word of a shell command line.
inline std::string ProcfakeCommand(const std::string& steps) { return "\"" + ProcfakePath() + "\" " + steps; }
#endif

#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

// The whole file, or "" when it cannot be read.
inline std::string ReadTestFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits until the file holds want; the failure names the file and what it holds.
inline ::testing::AssertionResult WaitForText(const std::string& path, std::string_view want,
                                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string got;
  for (;;) {
    got = ReadTestFile(path);
    if (got.find(want) != std::string::npos) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionFailure() << "no \"" << want << "\" in " << path << " after " << limit.count()
                                       << " ms; it holds " << got.size() << " bytes ending \""
                                       << got.substr(got.size() > 40 ? got.size() - 40 : 0) << "\"";
}

// Waits until a ticker's file has stopped growing (unchanged for a quiet spell much longer
// than its 10 ms beat); fails when it still grows at the limit. A ticker that was ended
// must never write "done".
inline ::testing::AssertionResult WaitForTickerEnded(const std::string& path,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto quiet = std::chrono::milliseconds(300);
  auto end = std::chrono::steady_clock::now() + limit;
  std::string last = ReadTestFile(path);
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string now = ReadTestFile(path);
    if (now != last) {
      last = std::move(now);
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      if (last.find("done") != std::string::npos)
        return ::testing::AssertionFailure() << "the ticker of " << path << " ran to its own end";
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "the ticker of " << path << " still writes after " << limit.count() << " ms";
}

// Lets a ticker ("tick FILE MS") end on its own before its time is up.
inline void StopTicker(const std::string& path) { std::ofstream(path + ".stop") << "stop\n"; }

#pragma once
// Small file and output helpers of the stand-in programs (standard library only).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

namespace fakeio {

#ifdef _WIN32
inline std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}
#endif

inline bool readFile(const std::string& path, std::string& out);

inline std::string rawEnv(const char* name) {
#ifdef _WIN32
  std::wstring wname(name, name + std::strlen(name));
  const wchar_t* v = _wgetenv(wname.c_str());
  return v ? utf8(v) : "";
#else
  const char* v = std::getenv(name);
  return v ? v : "";
#endif
}

// Values, arguments and paths in UTF-8 on both systems. A "NAME=value" line of the file that
// FAKE_CONTROL names wins over the environment, so that a test can change what a stand-in
// does between the requests of one running zum-desktop.
inline std::string env(const char* name) {
  if (auto control = rawEnv("FAKE_CONTROL"); !control.empty()) {
    std::string text;
    if (readFile(control, text)) {
      std::istringstream lines(text);
      const std::string key = std::string(name) + "=";
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
      }
    }
  }
  return rawEnv(name);
}

inline std::vector<std::string> args(int argc, char** argv) {
#ifdef _WIN32
  (void)argc, (void)argv;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(utf8(w[i]));
  LocalFree(w);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

inline std::filesystem::path fsPath(const std::string& p) {
  return std::filesystem::path(std::u8string(p.begin(), p.end()));
}

inline void binaryOutput() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

inline bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(fsPath(path), std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

inline bool writeFile(const std::string& path, const std::string& data, bool append = false) {
  std::ofstream f(fsPath(path), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f << data;
  return bool(f);
}

// Tells the waiting test that who is ready: "ready" in the file at path. False, with who's
// reason on stderr, when the file cannot be written.
inline bool writeReady(const char* who, const std::string& path) {
  if (writeFile(path, "ready")) return true;
  std::fprintf(stderr, "%s: cannot write %s\n", who, path.c_str());
  return false;
}

inline void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// "\n" as a line feed and "\B" as a UTF-8 byte-order mark, so environment values can hold them.
inline std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n', ++i;
    } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'B') {
      out += "\xEF\xBB\xBF", ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace fakeio

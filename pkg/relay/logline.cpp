#include "pkg/relay/logline.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "pkg/base/timefmt.h"

namespace relay {

void LogLine(std::string_view message) {
  static std::mutex* mu = new std::mutex;  // lines may come from tasks that run at exit
  // 2026-12-17T08:30:05+08:00 → 2026/12/17 08:30:05
  std::string t = text::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  std::string line = t.substr(0, 4) + "/" + t.substr(5, 2) + "/" + t.substr(8, 2) + " " + t.substr(11, 8) + " ";
  line += message;
  line += '\n';
  std::lock_guard lk(*mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace relay

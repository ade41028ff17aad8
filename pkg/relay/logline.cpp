#include "pkg/relay/logline.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "pkg/relay/media.h"

namespace relay {

void LogLine(std::string_view message) {
  static std::mutex* mu = new std::mutex;  // lines may come from tasks that run at exit
  std::string line = localTimeText(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += message;
  line += '\n';
  std::lock_guard lk(*mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace relay

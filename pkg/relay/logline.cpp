#include "pkg/relay/logline.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "pkg/base/timefmt.h"

namespace relay {

void LogLine(std::string_view message) {
  static std::mutex* mu = new std::mutex;  // lines may come from tasks that run at exit
  std::string line = text::FormatLocal(std::time(nullptr), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += message;
  line += '\n';
  std::lock_guard lk(*mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace relay

#include "pkg/relay/logline.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "pkg/base/timefmt.h"

namespace relay {

void LogLine(std::string_view message) {
  std::string line = text::FormatLocal(std::time(nullptr), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += message;
  line += '\n';
  // One write per line: the stream's own lock keeps lines of different threads whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace relay

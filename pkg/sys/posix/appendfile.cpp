/*
 * Appends bytes to a file, creating it when absent, and reports a failed open or write with the
 * path in the message.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pkg/sys/appendfile.h"

namespace sys {

zum::Status AppendFile(std::string_view path, std::string_view data, uint32_t mode) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode));
  if (fd < 0) return zum::Fail("open " + p + ": " + std::strerror(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error text is taken before close, which may change errno.
      std::string err = std::strerror(errno);
      ::close(fd);
      return zum::Fail("write " + p + ": " + err);
    }
    // A write may take only part of the data; the rest goes round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return zum::Ok();
}

}  // namespace sys

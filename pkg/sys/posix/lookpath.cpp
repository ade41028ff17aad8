/*
 * Finds the file that a program name stands for: a name with a slash is tested as it is, any other
 * is joined to the PATH entries in order. The first executable hit decides, so one under a
 * relative entry ends the search with an error even if a later entry has the program too.
 */
#include "pkg/sys/lookpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/text.h"
#include "pkg/sys/env.h"
#include "pkg/sys/path.h"

namespace sys {

namespace {

bool isExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // AT_EACCESS checks with the effective user and group, as exec does; the default would use the
  // real ones.
  return ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0;
}

zum::Error lookError(std::string_view name, std::string_view why, const std::string& kind = {}) {
  return zum::Error{"exec: " + text::Quote(name) + ": " + std::string(why), kind};
}

}  // namespace

zum::Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (isExecutable(file)) return file;
    return std::unexpected(lookError(name, "executable file not found in $PATH", kErrNotFound.kind));
  }
  if (!file.empty()) {
    std::string list = Getenv("PATH");
    size_t start = 0;
    for (;;) {
      size_t end = list.find(':', start);
      std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // An empty entry means the current folder: "/bin::/usr/bin" is searched as "/bin", "." and
      // "/usr/bin".
      if (dir.empty()) dir = ".";
      std::string candidate = path::Join(dir, file);
      if (isExecutable(candidate)) {
        // A program picked up through a relative PATH entry would depend on the current folder.
        if (!path::IsAbs(candidate)) {
          return std::unexpected(lookError(name, "cannot run executable found relative to current directory"));
        }
        return candidate;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return std::unexpected(lookError(name, "executable file not found in $PATH", kErrNotFound.kind));
}

}  // namespace sys

#pragma once
// The process that runs a shell command line for exec and background jobs.
#include <string>
#include <string_view>
#include <vector>

namespace procenv {

struct ShellLine {
  std::vector<std::string> argv;
  // Windows: the arguments reach the command line exactly as written (see ProcessSpec).
  bool verbatim = false;
};

// Windows: cmd (from %ComSpec%, else the system folder) /S /C "chcp 65001>nul & <command>";
// /S makes cmd strip exactly the outer quotes, so the command reaches it unchanged and the
// code page is UTF-8 before it runs. Elsewhere: /bin/sh -c <command>.
ShellLine ShellArgv(std::string_view command);

}  // namespace procenv

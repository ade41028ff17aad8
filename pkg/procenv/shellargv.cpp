/*
 * Builds the argument list that hands one command line to the system's shell, quoting it for cmd
 * on Windows.
 */
#include "pkg/procenv/shellargv.h"

#include "pkg/sys/process.h"

namespace procenv {

ShellLine ShellArgv(std::string_view command) {
#ifdef _WIN32
  return {{sys::ShellPath(), "/S", "/C", "\"chcp 65001>nul & " + std::string(command) + "\""}, true};
#else
  return {{sys::ShellPath(), "-c", std::string(command)}, false};
#endif
}

}  // namespace procenv

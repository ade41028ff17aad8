/*
 * Starts a program and keeps no handle to it for the caller, by quoting the arguments into one
 * Windows command line for win32::StartAndLeave.
 */
#include "pkg/sys/detached.h"

#include <windows.h>

#include "pkg/sys/process.h"
#include "pkg/sys/win32/start.h"
#include "pkg/sys/win32/wide.h"

namespace sys {

zum::Status StartDetached(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty() || argv[0].empty()) return zum::Fail("start: no program");
  std::string line = QuoteWindowsArg(argv[0]);
  for (size_t i = 1; i < argv.size(); ++i) line += " " + QuoteWindowsArg(argv[i]);
  std::wstring wline = win32::Widen(line), wprog = win32::Widen(argv[0]), wcwd = win32::Widen(cwd);
  // An empty cwd becomes null rather than an empty string, since null is how CreateProcessW is
  // told to inherit the caller's current folder.
  auto st = win32::StartAndLeave(wprog.c_str(), wline.data(),
                                 CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                                 cwd.empty() ? nullptr : wcwd.c_str());
  if (!st) return zum::Fail("start " + argv[0] + ": " + win32::ErrorText(st.error()));
  return zum::Ok();
}

}  // namespace sys

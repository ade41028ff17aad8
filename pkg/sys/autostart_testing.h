#pragma once
// Test helpers of the auto-start entry: a place where tests write entries without touching
// the user's own, and the system's own reading of an entry's command.
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace sys::testing {

// Linux: XDG_CONFIG_HOME points at a scratch folder while the sandbox lives. Windows: the
// names are unique to the sandbox, whose values are removed at its end.
class AutoStartSandbox {
 public:
  AutoStartSandbox();
  ~AutoStartSandbox();
  AutoStartSandbox(const AutoStartSandbox&) = delete;
  AutoStartSandbox& operator=(const AutoStartSandbox&) = delete;

  std::string name;   // the entry the test works on
  std::string other;  // a second entry in the same place

  // An absolute program path made of rel's slash-separated elements.
  std::string ExePath(const std::string& rel) const;
  // Writes the entry of name with this command, as another program might have left it.
  zum::Status WriteRawCommand(const std::string& command) const;

 private:
  struct Impl;
  Impl* impl_;
};

// The arguments that the system makes of an entry's command (CommandLineToArgvW; the shell's
// reading of an Exec line with "%%" as "%").
zum::Result<std::vector<std::string>> SplitAutoStartCommand(const std::string& command);

}  // namespace sys::testing

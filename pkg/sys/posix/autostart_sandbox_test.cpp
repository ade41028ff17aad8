/*
 * Gives autostart tests a config folder of their own and a way to split a command into arguments.
 * The constructor points XDG_CONFIG_HOME into a scratch folder, so entries written or read during
 * the test lie there. The splitter leaves the parsing to the shell.
 */
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "pkg/sys/autostart_testing.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace sys::testing {

struct AutoStartSandbox::Impl {
  ScratchDir dir{"zumautostart"};
  EnvGuard xdg{"XDG_CONFIG_HOME"};
};

AutoStartSandbox::AutoStartSandbox() : name("zum-desktop"), other("zum-other"), impl_(new Impl) {
  (void)Setenv("XDG_CONFIG_HOME", path::Join(impl_->dir.dir, "config"));
}

AutoStartSandbox::~AutoStartSandbox() { delete impl_; }

std::string AutoStartSandbox::ExePath(const std::string& rel) const { return path::Join(impl_->dir.dir, rel); }

zum::Status AutoStartSandbox::WriteRawCommand(const std::string& command) const {
  std::string dir = path::Join(path::Join(impl_->dir.dir, "config"), "autostart");
  if (auto st = MakeDirs(dir, 0700); !st) return st;
  // The command goes in without quoting or escaping, so a test can store values that
  // WriteAutoStart would not produce.
  return WriteFileAtomic(path::Join(dir, name + ".desktop"), "[Desktop Entry]\nType=Application\nExec=" + command + "\n");
}

zum::Result<std::vector<std::string>> SplitAutoStartCommand(const std::string& command) {
  std::string line;
  for (size_t i = 0; i < command.size(); ++i) {
    line += command[i];
    // A doubled percent sign becomes one, as in an Exec line: 50%% gives 50%.
    if (command[i] == '%' && i + 1 < command.size() && command[i + 1] == '%') ++i;
  }
  // The shell reads double quotes with the same four escapes as an Exec line.
  std::string script = "printf '%s\\0' " + line;
  std::string quoted = "'";
  // popen runs a shell itself, so the script is quoted once more to reach the inner one unchanged;
  // a single quote becomes '\''.
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("/bin/sh -c " + quoted).c_str(), "r"), pclose);
  if (!p) return zum::Fail("popen /bin/sh failed");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  std::vector<std::string> args;
  // Every argument ends in a NUL, so spaces and newlines inside one do not split it.
  for (size_t pos = 0, nul; (nul = out.find('\0', pos)) != std::string::npos; pos = nul + 1)
    args.push_back(out.substr(pos, nul - pos));
  return args;
}

}  // namespace sys::testing

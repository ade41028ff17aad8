/*
 * Reads and changes environment variables and finds the folders and the program path that belong
 * to the process. Home and AppDataDir prefer the environment and have a fallback, and AbsPath
 * builds on CurrentDir. For the folder lookups an empty variable counts as unset.
 */
#include "pkg/sys/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "pkg/sys/path.h"
#include "pkg/sys/posix/oserror.h"

namespace sys {

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Unset and empty look the same here; LookupEnv tells them apart.
std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

zum::Status Setenv(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return zum::Fail("setenv " + std::string(name) + ": " + posix::ErrnoText(errno));
  }
  return {};
}

zum::Status Unsetenv(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) {
    return zum::Fail("unsetenv " + std::string(name) + ": " + posix::ErrnoText(errno));
  }
  return {};
}

zum::Result<std::string> Home() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  // A user without an entry gives 0 with a null res, so both are checked. The strings of pw lie in
  // buf, hence the copy.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir) {
    return std::string(res->pw_dir);
  }
  return zum::Fail("$HOME is not defined");
}

zum::Result<std::string> ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(posix::PathError("readlink", "/proc/self/exe", errno));
    // readlink cuts silently, so a result that fills the buffer may be incomplete: with 4096
    // bytes, 4095 is accepted, while 4096 leads to another try with 8192.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string TempDir() {
  // Trailing slashes are dropped but a lone one stays: /var/tmp// gives /var/tmp, and / gives /.
  std::string t = Getenv("TMPDIR");
  if (t.empty()) return "/tmp";
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t;
}

zum::Result<std::string> CurrentDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return std::string(buf.data());
    // ERANGE only means that the buffer is too small; other errors are final.
    if (errno != ERANGE) return zum::Fail("getwd: " + posix::ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
}

zum::Result<std::string> AppDataDir() {
  std::string x = Getenv("XDG_CONFIG_HOME");
  // A relative value is ignored, since it would change meaning with the current folder.
  if (!x.empty() && path::IsAbs(x)) return x;
  auto home = Home();
  if (!home) return std::unexpected(home.error());
  return path::Join(*home, ".config");
}

zum::Result<std::string> AbsPath(std::string_view p) {
  if (path::IsAbs(p)) return path::Clean(p);
  auto cwd = CurrentDir();
  if (!cwd) return std::unexpected(cwd.error());
  return path::Join(*cwd, p);
}

}  // namespace sys

#pragma once
// Helpers for tests of any module: scratch folders and links made the way each target
// really has them. Not for product code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/sys/env.h"

namespace sys::testing {

// A fresh empty folder under the temporary folder, as its real path.
zum::Result<std::string> MakeTempDir(std::string_view prefix = "zumtest");

// Removes a tree without ever following a link out of it.
zum::Status RemoveAll(std::string_view path);

// Makes a symbolic link at link that points at target (absolute or relative to the link's
// folder). Under Wine the link is made on the Linux side, as a user's own link would be:
// Wine's CreateSymbolicLinkW reports success and makes nothing.
zum::Status MakeLink(std::string_view target, std::string_view link);

// Sets a file's modification time (nanoseconds since 1970-01-01 UTC).
zum::Status SetModTime(std::string_view path, int64_t mtime_ns);

// True when the program runs under Wine rather than on Windows itself.
bool UnderWine();

// Scratch folder that removes itself; dir is empty when it could not be made.
struct ScratchDir {
  std::string dir;
  explicit ScratchDir(std::string_view prefix = "zumtest") {
    if (auto d = MakeTempDir(prefix)) dir = *d;
  }
  ~ScratchDir() {
    if (!dir.empty()) (void)RemoveAll(dir);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// Puts an environment variable back as it was when the guard was made.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  explicit EnvGuard(std::string n) : name(std::move(n)), old(LookupEnv(name)) {}
  ~EnvGuard() {
    if (old) {
      (void)Setenv(name, *old);
    } else {
      (void)Unsetenv(name);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
};

}  // namespace sys::testing

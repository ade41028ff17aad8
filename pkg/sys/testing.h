#pragma once
// Helpers for tests of any module: scratch folders and links made the way each target
// really has them. Not for product code.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Runs fn to its end on a new thread, to show that a piece of work needs no more than stackBytes
// of stack. POSIX: the thread's stack holds that much, and running out of it ends the program
// (a sanitizer report, or a crash). Windows, where a thread gets 1 MiB at the least: the stack
// fn used is measured, and more than stackBytes is an error.
zum::Status RunWithStack(size_t stackBytes, const std::function<void()>& fn);

// Makes a chain of levels folders named "d" below dir (missing ones only), and in the deepest
// one a file holding "x" for each of names; the deepest folder's path. On Linux one folder at a
// time, relative to the last; under Wine from the Linux side, where making a long path one
// missing name after another takes minutes.
zum::Result<std::string> MakeDeepChain(std::string_view dir, size_t levels, const std::vector<std::string>& names);
// Removes such a chain below dir, whole or cut short, with the names at its bottom. On Linux one
// folder at a time from the bottom up, relative to the one below: also a chain longer than the
// longest path the system takes, which RemoveAll cannot reach the bottom of.
zum::Status RemoveDeepChain(std::string_view dir, const std::vector<std::string>& names);

// A stack that the program's work fits in, and that a walk recursing once per level overflows
// a few hundred levels down (AddressSanitizer's frames take several times more room).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kSmallStack = 256 * 1024;
#else
inline constexpr size_t kSmallStack = 64 * 1024;
#endif

// How many bytes a path below dir (separator and names) may still take before the system refuses
// it: PATH_MAX on Linux, counted on the Linux side under Wine, the 32767 characters of the
// "\\?\" form on Windows.
size_t PathRoomBelow(std::string_view dir);

// How many levels of one-letter folders a deep-tree test makes below dir: 5000, or as many as
// fit with room left at the bottom for a name of up to 64 bytes. Under Wine 600 at the most:
// its server resolves every path it opens element by element, so a walk costs the cube of the
// depth, minutes at 2000 levels.
inline size_t DeepLevels(std::string_view dir) {
  size_t room = PathRoomBelow(dir);
  size_t fit = room > 64 ? (room - 64) / 2 : 0;
  size_t want = UnderWine() ? 600 : 5000;
  return fit < want ? fit : want;
}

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

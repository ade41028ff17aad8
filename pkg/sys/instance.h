#pragma once
// One instance per user and log-on session. The first launch holds the lock and receives the
// arguments of every later launch; a later launch hands its arguments over and ends.
// Windows: a named mutex in Local\ and a message window; Linux: a lock file and a local socket
// in XDG_RUNTIME_DIR (or a per-user folder in /tmp when it is unset).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace sys {

struct SecondLaunch {
  std::vector<std::string> args;  // without the program path
  std::string cwd;
};

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;  // releases the lock and stops listening
};

// Ok(lock) when this process is the first instance: onSecond then runs, one launch at a time,
// on a thread of the lock. Ok(nullptr) when another instance holds the lock and took args.
zum::Result<std::unique_ptr<InstanceLock>> AcquireInstance(const std::string& id, const std::vector<std::string>& args,
                                                          std::function<void(SecondLaunch)> onSecond);

// The message a later launch sends (JSON), and its reading.
std::string EncodeLaunch(const SecondLaunch& l);
zum::Result<SecondLaunch> DecodeLaunch(std::string_view msg);

}  // namespace sys

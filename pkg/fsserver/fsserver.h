#pragma once
// The file-system service: an HTTP handler over the folders the current account shares.
// The tunnel serves it once per file stream.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/memhttp/http.h"

namespace fsserver {

// A request body longer than its route allows (LimitBody).
inline const zum::Error kErrBodyTooLarge{"请求体超过大小上限", "fsserver.body-too-large"};
// A malformed glob pattern (GlobMatch).
inline const zum::Error kErrBadPattern{"syntax error in pattern", "fsserver.bad-pattern"};

// A running search tool as the service needs it.
class SearchProcess {
 public:
  virtual ~SearchProcess() = default;
  // Reads standard output; 0 at its end or after Kill.
  virtual zum::Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the process; safe from any thread, also after it ended.
  virtual void Kill() = 0;
  // Waits for the end; the exit code.
  virtual zum::Result<int64_t> Wait() = 0;
};

// What the service takes from the rest of the program. Tests replace single members.
struct Deps {
  std::function<std::vector<std::string>()> activeShares;
  std::function<std::string(const std::string& path)> expandHome;
  std::function<zum::Result<std::string>(const std::string& root, const std::string& path)> resolvePathLoose;
  std::function<zum::Result<std::string>(const std::string& name)> lookPath;
  // Starts argv[0] (an absolute path) with the argument list, in cwd, with our environment.
  std::function<zum::Result<std::unique_ptr<SearchProcess>>(const std::vector<std::string>& argv,
                                                            const std::string& cwd)>
      startSearch;
  std::chrono::milliseconds searchTimeout{60000};
  // The account that owns upload sessions; none: sessions have no owner.
  std::function<std::string()> currentUser;
};

// The program's own configuration, path helpers and process start.
Deps DefaultDeps();

// What the service keeps between requests (upload sessions, checksums). The program makes one
// and serves every file stream with it.
class State;
std::shared_ptr<State> NewState();

// A new router. The first call in the process sweeps leftover temporary files from the shares
// before it returns.
memhttp::Handler NewHandler(Deps deps, std::shared_ptr<State> state);

}  // namespace fsserver

#pragma once
// Background jobs: shell commands that keep running after the request that started them,
// with a bounded log of their output.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/sys/process.h"

namespace jobs {

struct Options {
  int MaxJobs = 20;                           // most jobs in the table, running or not
  int LogLines = 2000;                        // most log lines kept per job
  int64_t LogBytes = 2097152;                 // most log bytes kept per job (each line + 1)
  std::chrono::nanoseconds TTL = std::chrono::hours(6);  // a stopped job stays this long after its last change
};

struct JobInfo {
  std::string JobID;
  std::string Command;
  std::string Cwd;  // as given, before home expansion
  std::string State;  // "running", "exited" or "killed"
  int64_t ExitCode = 0;
  std::chrono::system_clock::time_point StartedAt;
  std::chrono::system_clock::time_point UpdatedAt;
};

struct LogPage {
  std::string JobID;
  std::string State;
  int64_t ExitCode = 0;
  std::chrono::system_clock::time_point StartedAt;
  std::chrono::system_clock::time_point UpdatedAt;
  std::vector<std::string> Lines;
  int64_t NextOffset = 0;  // lines logged since the start, kept or dropped
  bool Truncated = false;  // some lines were ever dropped
};

// The wire forms, keys in their fixed order. Invalid UTF-8 is left to the dump.
nlohmann::ordered_json ToJSON(const JobInfo& info);
nlohmann::ordered_json ToJSON(const LogPage& page);

// The process of a shell command: the shell line, the working folder after home expansion
// ("" for ours) and a copy of our environment. Shared with the exec op.
sys::ProcessSpec ShellSpec(std::string_view command, std::string_view cwd);

// Lines longer than this keep their first bytes (whole characters) and a cut marker.
inline constexpr size_t kMaxLineBytes = 1048576;

struct Job;

class Pool {
 public:
  explicit Pool(Options opts);
  ~Pool();  // ends the jobs that still run (with what they started) and waits for their readers
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  zum::Result<std::string> Start(std::string command, std::string cwd);
  zum::Result<LogPage> Logs(std::string_view id, int64_t offset);
  std::vector<JobInfo> List();  // in the order the jobs were started
  zum::Status Kill(std::string_view id);
  std::pair<int, int> Reap();  // (removed, remaining)

 private:
  void sweep();
  // Takes the stopped jobs last changed before the time out of the table; they go once the
  // caller lets them go, outside the table's lock (a killed one may still be ending).
  struct Removed {
    std::vector<std::shared_ptr<Job>> jobs;
    int remaining = 0;
  };
  Removed removeStopped(std::chrono::system_clock::time_point changedBefore);
  std::shared_ptr<Job> find(std::string_view id);

  Options opts_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
  int64_t seq_ = 0;
};

}  // namespace jobs

#pragma once
// Child processes: start with argv, working folder and environment; standard output and
// standard error as pipes; wait with a deadline; end one process or its whole tree.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace sys {

struct ProcessSpec {
  // argv[0] is the program's path; it is used as given, never searched for.
  std::vector<std::string> argv;
  // Windows: the arguments after argv[0] are joined with blanks exactly as given instead of
  // being quoted (for cmd, which has quoting rules of its own). Ignored elsewhere.
  bool verbatimArgs = false;
  std::string cwd;  // empty: ours
  // The whole environment as "NAME=value" entries; absent: a copy of ours.
  std::optional<std::vector<std::string>> env;
  // Added to (or replacing, by name) the environment above.
  std::vector<std::pair<std::string, std::string>> addEnv;
  // Windows: put the process into a Job Object so that KillTree reaches everything it starts.
  // On POSIX every child leads its own process group anyway.
  bool trackTree = false;
  // Standard input is a pipe that we write to (Process::Stdin) instead of the null device.
  bool pipeStdin = false;
  // Windows: a new process group (CREATE_NEW_PROCESS_GROUP), so that our console events do not
  // reach the child. On POSIX every child leads its own process group anyway.
  bool newProcessGroup = false;
  // The child writes to our standard output and standard error instead of pipes (Windows:
  // inheritable duplicates of our handles, the null device where we have none); Stdout() and
  // Stderr() then read nothing.
  bool shareOutput = false;
};

// Returned by Writer::Write when its deadline passed before every byte was taken.
inline const zum::Error kErrWriteTimeout{"write pipe: deadline passed", "sys.write-timeout"};

// The write end of the child's standard input.
class Writer {
 public:
  struct Impl;
  explicit Writer(std::unique_ptr<Impl> impl);
  ~Writer();  // closes it
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes all of data, blocking while the pipe is full, until the deadline (then
  // kErrWriteTimeout, and part of data may have been written). Fails when the child closed its
  // end or the writer was closed. One writer at a time.
  zum::Status Write(std::string_view data,
                    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // The child sees the end of its input. A blocked Write fails at once. Safe from any thread;
  // later calls do nothing.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// The read end of one of the child's output pipes.
class Pipe {
 public:
  struct Impl;
  explicit Pipe(std::unique_ptr<Impl> impl);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Blocks for at least one byte; 0 at the end of the stream or after Cancel.
  zum::Result<size_t> Read(char* buf, size_t n);
  // Makes a blocked Read (and every later one) return 0 at once. Safe from any thread.
  void Cancel();

 private:
  std::unique_ptr<Impl> impl_;
};

class Process {
 public:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  ~Process();  // closes our handles; never ends the process
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Standard input is the null device (a pipe with spec.pipeStdin); standard output and
  // standard error are pipes.
  static zum::Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec);

  int64_t Pid() const;
  Pipe& Stdout();
  Pipe& Stderr();
  // The writer of a process started with pipeStdin, else nullptr.
  Writer* Stdin();

  // The exit code once the process has ended. A process ended by Kill or KillTree reports 1;
  // on POSIX another signal reports 128 + its number.
  zum::Result<int64_t> Wait();
  // nullopt when the process still runs at the deadline.
  zum::Result<std::optional<int64_t>> WaitUntil(std::chrono::steady_clock::time_point deadline);

  // Ends this process alone; what it started keeps running.
  zum::Status Kill();
  // Ends this process and every process it started (Job Object / process group).
  zum::Status KillTree();

  // Asks the process to end, unless it has been seen to end. Windows: taskkill.exe from the
  // system folder (never a search of PATH) with /PID, waited for (at most 10 s); POSIX: SIGTERM.
  // Our handle stays open throughout, so the id names this process.
  zum::Status AskToEnd();
  // Forces the process and its children to end, unless it has been seen to end. Windows:
  // taskkill /T /F /PID (Wine's taskkill knows no /T and may end nothing: confirm with a wait);
  // POSIX: SIGKILL to its process group.
  zum::Status ForceEndTree();

 private:
  std::unique_ptr<Impl> impl_;
};

// A copy of our whole environment as "NAME=value" entries.
std::vector<std::string> Environ();

// The interpreter for shell lines: %ComSpec%, else cmd.exe in the system folder (never a
// search of PATH); /bin/sh on POSIX.
std::string ShellPath();

// The Windows command line of argv by the standard quoting rules (as the C runtime splits it).
std::string QuoteWindowsArg(std::string_view arg);

// Runs a process to its end and collects both outputs, up to a deadline.
struct RunResult {
  std::string out;
  std::string err;
  int64_t exitCode = 0;
  bool deadlinePassed = false;  // the process was ended (Kill) at the deadline
  std::optional<zum::Error> waitError;  // waiting for the process or reading its outputs failed
};
// Ends when the process has ended and both outputs are closed, or at the deadline, when the
// process is ended if it still runs and what was read so far is kept; processes that it
// started are not ended and are no longer read from. Fails only when the start fails.
zum::Result<RunResult> Run(const ProcessSpec& spec, std::chrono::steady_clock::time_point deadline);

}  // namespace sys

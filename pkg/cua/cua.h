#pragma once
// The computer-use driver: where it is installed, and the client that starts it and speaks MCP
// (JSON-RPC 2.0, one message per line) over its standard input and output.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace cua {

using Deadline = std::chrono::steady_clock::time_point;

struct Driver {
  std::string Path;  // the driver's executable

  // The last blank-separated piece of what "--version" prints ("" when it prints nothing),
  // within 10 s and the deadline.
  zum::Result<std::string> Version(Deadline deadline) const;
};

#ifdef _WIN32
inline constexpr const char* DriverFileName = "cua-driver.exe";
#else
inline constexpr const char* DriverFileName = "cua-driver";
#endif

// ZUM_CUA_DRIVER when set (and then nowhere else); else the known install places; else
// "cua-driver" on the search path. Looked up anew at each call.
zum::Result<Driver> FindDriver();

// Whether FindDriver succeeds.
bool Present();

// What went wrong with the driver; the error's kind tells (CodeOf), its message is the text.
enum class Code { kNone, kDriverMissing, kDaemonUnavailable, kTimeout, kToolError, kProtocolError };
inline const zum::Error kErrDriverMissing{"no driver found", "cua.driver_missing"};
inline const zum::Error kErrDaemonUnavailable{"driver unavailable", "cua.daemon_unavailable"};
inline const zum::Error kErrTimeout{"driver timed out", "cua.timeout"};
inline const zum::Error kErrToolError{"driver refused", "cua.tool_error"};
inline const zum::Error kErrProtocolError{"driver answer unreadable", "cua.protocol_error"};
Code CodeOf(const zum::Error& e);

struct Tool {
  std::string name;
  std::string description;
  std::optional<std::string> input_schema;  // JSON text as the driver sent it
};

struct Status {
  std::string platform = "windows";
  std::string os_version;
  bool os_supported = true;
  struct {
    bool found = false;
    std::string path, version, error;
  } driver;
  struct {
    bool running = false;
    std::string error;
  } daemon;
  int64_t tool_count = 0;
};

// One driver process at a time, started on first use and again after it died or a request
// timed out. Calls are served one at a time.
class Client {
 public:
  struct Options {
    std::chrono::milliseconds handshake_limit{20000};
    std::chrono::milliseconds shutdown_wait{3000};
  };
  Client();
  explicit Client(Options opts);
  ~Client();  // ends the driver and waits for its readers
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  zum::Result<std::vector<Tool>> ListTools(Deadline deadline);
  // args: a JSON object's text, "null" or empty (none). A session adds the member "session"
  // (session-token) unless args have one. Returns the driver's result as JSON text.
  zum::Result<std::string> CallTool(Deadline deadline, std::string_view tool, std::string_view args,
                                    std::string_view session);
  // Never fails: problems are inside the record.
  Status Probe(Deadline deadline);

  // Ends the running driver, if any (close its input, wait, then kill).
  void Shutdown();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Nothing to grant on Windows.
zum::Status EnsureAccessibility();

}  // namespace cua

#include "pkg/sys/process.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace sys {

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool quote = arg.find_first_of(" \t") != std::string_view::npos;
  if (!quote && arg.find('"') == std::string_view::npos) return std::string(arg);
  std::string out;
  if (quote) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      if (c == '"') out.append(slashes + 1, '\\');  // doubled, plus one for the quote
      slashes = 0;
    }
    out += c;
  }
  if (quote) {
    out.append(slashes, '\\');  // backslashes before the closing quote are doubled
    out += '"';
  }
  return out;
}

namespace {

constexpr auto kKillGrace = std::chrono::seconds(5);

// Output collected by the reader threads of Run; shared so that a reader may finish late.
struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  int open = 2;
  std::optional<zum::Error> readError;  // the first; what was read before it is kept
};

void collect(Pipe& pipe, Collected& c, std::string Collected::*dst) {
  char buf[64 * 1024];
  for (;;) {
    auto n = pipe.Read(buf, sizeof buf);
    if (!n) {
      std::lock_guard lk(c.mu);
      if (!c.readError) c.readError = n.error();
      break;
    }
    if (*n == 0) break;
    std::lock_guard lk(c.mu);
    (c.*dst).append(buf, *n);
  }
  std::lock_guard lk(c.mu);
  --c.open;
  c.cv.notify_all();
}

}  // namespace

zum::Result<RunResult> Run(const ProcessSpec& spec, std::chrono::steady_clock::time_point deadline) {
  auto proc = Process::Start(spec);
  if (!proc) return std::unexpected(proc.error());
  Process& p = **proc;
  Collected c;
  std::thread outReader(collect, std::ref(p.Stdout()), std::ref(c), &Collected::out);
  std::thread errReader(collect, std::ref(p.Stderr()), std::ref(c), &Collected::err);

  RunResult res;
  auto waited = p.WaitUntil(deadline);
  if (!waited) {
    res.waitError = waited.error();
    (void)p.Kill();
  } else if (*waited) {
    res.exitCode = **waited;
    // Programs that the process started may hold the outputs open: read until the deadline.
    std::unique_lock lk(c.mu);
    c.cv.wait_until(lk, deadline, [&] { return c.open == 0; });
  } else {
    res.deadlinePassed = true;
    auto killed = p.Kill();
    // A process that cannot be ended (Kill failed) must not hold the answer for ever.
    auto code = p.WaitUntil(std::chrono::steady_clock::now() + kKillGrace);
    if (code && *code) {
      res.exitCode = **code;
    } else {
      res.exitCode = 1;
      res.waitError = !code ? code.error() : !killed ? killed.error() : zum::Error{"kill: the process did not end", {}};
    }
  }
  p.Stdout().Cancel();
  p.Stderr().Cancel();
  outReader.join();
  errReader.join();
  std::lock_guard lk(c.mu);
  res.out = std::move(c.out);
  res.err = std::move(c.err);
  // Output cut by a failed read is no complete result.
  if (c.readError && !res.waitError) res.waitError = std::move(c.readError);
  return res;
}

}  // namespace sys

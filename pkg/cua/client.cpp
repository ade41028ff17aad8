/*
 * Runs a driver program as a child process and speaks JSON-RPC with it, one message per line, over
 * its standard input and output. A call takes callMu, has ensure start a process and shake hands
 * when none is usable, then goes through rpc, which files a Slot under a fresh id, writes the
 * request and waits on that slot. Meanwhile readLoop cuts the driver's output into lines and puts
 * a response into the slot filed under its id. stateMu guards the process, its input and the dead
 * mark, pendMu the waiting slots; code that needs both takes stateMu first. A call that times out
 * ends the process, and the next call starts another.
 */
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/text.h"
#include "pkg/cua/cua.h"
#include "pkg/cua/rawjson.h"
#include "pkg/cua/texts.h"
#include "pkg/sys/process.h"
#include "pkg/sys/supervised.h"
#include "pkg/sys/random.h"

namespace cua {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kTailSize = 4096;
// The read buffer starts at 64 KiB and doubles when a line does not fit; ten doublings reach
// kMaxLine. That limit includes the line feed.
constexpr size_t kFirstBuffer = 64 * 1024;
constexpr size_t kMaxLine = 64 * 1024 * 1024;
// Caps Version even when the caller's deadline is later.
constexpr auto kVersionLimit = 10s;
constexpr size_t kIsErrorCut = 500;
constexpr const char* kInitParams =
    R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"corvane-local","version":"1"}})";

// The last bytes of the driver's standard error and of its output lines that are not JSON.
class TailWriter : public sys::KeptBytes {
 public:
  TailWriter() : sys::KeptBytes(kTailSize) {}
};

// One decoded response. An absent or null id leaves 0, which matches no waiting call because rpc
// numbers its requests from 1.
struct Response {
  int64_t id = 0;
  bool has_error = false;
  int64_t code = 0;
  std::string message;
  std::optional<std::string> result;  // compact JSON text
};

// A queue with room for one response, so that the reader never waits for a caller.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Response> resp;
  // Set when the reader ends, to wake a caller whose response will not come.
  bool closed = false;
  void Put(Response r) {
    std::lock_guard lk(mu);
    resp = std::move(r);
    cv.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
};
using PendingMap = std::map<int64_t, std::shared_ptr<Slot>>;

// kResponse goes to a waiting call, kDrop is ignored, and kNotResponse is kept in the tail that
// timeout messages quote.
enum class LineKind { kResponse, kDrop, kNotResponse };

// Null counts as 0. A text, a fraction such as 1.5, or a number beyond the int64_t range gives
// nullopt.
std::optional<int64_t> integerOf(const std::string& raw) {
  if (raw == "null") return 0;
  try {
    auto j = nlohmann::json::parse(raw);
    // The parser stores non-negative numbers as unsigned, so 9223372036854775808 also counts as an
    // integer; without the range check it would turn negative in the conversion.
    if (j.is_number_integer() && !(j.is_number_unsigned() && j.get<uint64_t>() > INT64_MAX)) return j.get<int64_t>();
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

// Answers false when the error member has an unusable shape. Null means no error, and a missing
// code or message leaves 0 or an empty text.
bool parseError(const std::string& raw, Response& out) {
  if (raw == "null") return true;
  if (rawjson::KindOf(raw) != '{') return false;
  out.has_error = true;
  for (const auto& [key, value] : rawjson::Members(raw)) {
    if (key == "code") {
      auto c = integerOf(value);
      if (!c) return false;
      out.code = *c;
    } else if (key == "message") {
      char k = rawjson::KindOf(value);
      if (k != '"' && k != 'n') return false;
      out.message = k == '"' ? rawjson::Unquote(value) : "";
    }
  }
  return true;
}

// A message that carries "method" is the driver's own request or notification: dropped.
LineKind parseLine(std::string_view line, Response& out) {
  if (!rawjson::Validate(line)) return LineKind::kNotResponse;
  char kind = rawjson::KindOf(line);
  if (kind == 'n') return LineKind::kDrop;
  if (kind != '{') return LineKind::kNotResponse;
  // The method member may come after the others, so the choice between dropping and delivering
  // waits until the whole object has been walked.
  bool hasMethod = false;
  for (auto& [key, value] : rawjson::Members(line)) {
    if (key == "id") {
      auto id = integerOf(value);
      if (!id) return LineKind::kNotResponse;
      out.id = *id;
    } else if (key == "result") {
      out.result = std::move(value);
    } else if (key == "error") {
      // With a repeated error member the last one decides: a later null clears an earlier error.
      out.has_error = false;
      if (!parseError(value, out)) return LineKind::kNotResponse;
    } else if (key == "method") {
      hasMethod = true;
    }
  }
  return hasMethod ? LineKind::kDrop : LineKind::kResponse;
}

// Names one driver process: eight hex digits from four random bytes or, when no random bytes are
// to be had, the clock's nanoseconds in base 36. There 71 becomes "1z", as 71 = 1 * 36 + 35.
std::string newProcToken() {
  if (auto hex = sys::RandomHex(4)) return *hex;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  uint64_t v = static_cast<uint64_t>(ns.count());
  std::string out;
  // The body runs at least once, so that 0 gives "0" and not an empty token.
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

// The cut falls at or before byte 500, on a character boundary, so the quoted text stays valid
// UTF-8; the ellipsis comes on top of that length.
std::string truncate(std::string_view s) {
  if (s.size() <= kIsErrorCut) return std::string(s);
  return std::string(text::CutUTF8(s, kIsErrorCut)) + texts::kEllipsis;
}

// Keeps the sentinel inside the error, which is what CodeOf looks for, while the message is the
// given text.
zum::Error codeError(const zum::Error& sentinel, std::string msg) { return zum::Wrap(sentinel, std::move(msg)); }

// {"k":v,...} of raw member values.
std::string objectText(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // A length of 1 means that just the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    out += rawjson::Quote(key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace

Code CodeOf(const zum::Error& e) {
  if (zum::Is(e, kErrDriverMissing)) return Code::kDriverMissing;
  if (zum::Is(e, kErrDaemonUnavailable)) return Code::kDaemonUnavailable;
  if (zum::Is(e, kErrTimeout)) return Code::kTimeout;
  if (zum::Is(e, kErrToolError)) return Code::kToolError;
  if (zum::Is(e, kErrProtocolError)) return Code::kProtocolError;
  return Code::kNone;
}

// The version is the last blank-separated word of the trimmed output: "driver 1.4.2" gives
// "1.4.2", and a single word is returned whole.
zum::Result<std::string> Driver::Version(Deadline deadline) const {
  auto limit = std::min(deadline, Clock::now() + kVersionLimit);
  sys::ProcessSpec spec;
  spec.argv = {Path, "--version"};
  auto fail = [](std::string_view why) { return zum::Fail(fmt::format(texts::kVersionFailed, why)); };
  auto run = sys::Run(spec, limit);
  if (!run) return fail(run.error().message);
  // Checked before the exit status, so that a run cut short reports the time limit and not the
  // status it was ended with.
  if (run->deadlinePassed) return fail(texts::kDeadlineExceeded);
  if (run->waitError) return fail(run->waitError->message);
  if (run->exitCode != 0) return fail(fmt::format(texts::kExitStatus, run->exitCode));
  std::string_view out = text::Trim(run->out);
  auto blank = out.find_last_of(" \t\r\n\v\f");
  return std::string(blank == std::string_view::npos ? out : out.substr(blank + 1));
}

// Shared between the calling thread and the reader. The name after a field is the mutex to hold
// when touching it; opts is set in the constructor and just read afterwards.
struct Client::State {
  Options opts;
  std::optional<Driver> driver;  // callMu
  // Timed, so that waiting for another call counts against the caller's own deadline.
  std::timed_mutex callMu;

  std::mutex stateMu;
  // One driver process with its reader of standard output and copier of standard error.
  std::unique_ptr<sys::Supervised> proc;  // stateMu
  // Belongs to the process in proc and is cleared together with it; null means there is nothing to
  // write to.
  sys::Writer* input = nullptr;  // stateMu
  // Goes on counting across restarts, so ids of an earlier process are not given out again.
  int64_t nextID = 0;            // stateMu
  // Raised at each start; readLoop compares it with its own number to learn whether its process
  // has been replaced.
  uint64_t gen = 0;              // stateMu
  std::string procToken;         // stateMu
  std::optional<zum::Error> dead;  // stateMu

  std::mutex tailMu;
  // Shared, because start installs a new tail while the readers of the previous process may still
  // hold theirs. The pending map is shared for the same reason.
  std::shared_ptr<TailWriter> tail = std::make_shared<TailWriter>();  // tailMu

  std::mutex pendMu;
  std::shared_ptr<PendingMap> pending = std::make_shared<PendingMap>();  // pendMu

  std::string currentTail() {
    std::lock_guard lk(tailMu);
    return tail->String();
  }

  zum::Error timeoutError(std::string_view method) {
    return codeError(kErrTimeout, fmt::format(texts::kTimedOut, method, currentTail()));
  }

  // Keeps the first cause; a later one does not overwrite it.
  void markDead(const zum::Error& e) {
    std::lock_guard lk(stateMu);
    if (!dead) dead = e;
  }

  // Closes the driver's input, waits, then ends it (the process going does all of it).
  void shutdown() {
    // Declared outside the block so that the process is ended after stateMu is released. The
    // reader takes stateMu on its way out, so waiting for it with the lock held could block for
    // good.
    std::unique_ptr<sys::Supervised> p;
    {
      std::lock_guard lk(stateMu);
      p = std::move(proc);
      input = nullptr;
      dead.reset();
    }
  }

  // The order matters: shutdown clears the dead mark, so marking first would lose the cause.
  void invalidate(const zum::Error& e) {
    shutdown();
    markDead(e);
  }

  void handleLine(std::string_view line, PendingMap& map, TailWriter& errTail) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return;
    Response r;
    switch (parseLine(line, r)) {
      // Plain log lines land in the tail, so that a timeout can quote them.
      case LineKind::kNotResponse: errTail.Write(line); return;
      case LineKind::kDrop: return;
      case LineKind::kResponse: break;
    }
    if (r.id == 0) return;
    std::shared_ptr<Slot> slot;
    {
      // Finding and removing the slot under one lock delivers a response once. A second response
      // with that id, or one arriving after the call gave up, finds nothing and is ignored.
      std::lock_guard lk(pendMu);
      auto it = map.find(r.id);
      if (it == map.end()) return;
      slot = std::move(it->second);
      map.erase(it);
    }
    slot->Put(std::move(r));
  }

  // Works on the map and tail of its own process, passed in as copies, so a restart cannot mix two
  // drivers. The first len bytes of buf are unhandled input, and the first scanned bytes of it are
  // known to hold no line feed, which spares a long line from being searched again after each
  // read.
  void readLoop(sys::Pipe& out, uint64_t myGen, std::shared_ptr<PendingMap> map, std::shared_ptr<TailWriter> errTail) {
    std::string buf(kFirstBuffer, '\0');
    size_t len = 0, scanned = 0;
    std::string cause;
    for (;;) {
      size_t start = 0;
      // With "ab\ncd" in the buffer, "ab" is handled and start becomes 3; the search then ends
      // with scanned at 5, and moving "cd" to the front leaves len and scanned at 2.
      for (size_t nl; (nl = std::string_view(buf.data(), len).find('\n', scanned)) != std::string_view::npos;) {
        handleLine(std::string_view(buf.data() + start, nl - start), *map, *errTail);
        start = scanned = nl + 1;
      }
      scanned = len;
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, len - start);
        len -= start;
        scanned -= start;
      }
      // After the move above, a full buffer means that it holds no line feed at all: it grows, or
      // reading stops at the limit.
      if (len == buf.size()) {
        if (buf.size() >= kMaxLine) {
          cause = texts::kTokenTooLong;
          break;
        }
        buf.resize(std::min(buf.size() * 2, kMaxLine));
      }
      auto n = out.Read(buf.data() + len, buf.size() - len);
      if (!n) {
        cause = n.error().message;
        break;
      }
      if (*n == 0) {
        // A last line without a line feed still counts when the output ends; an empty rest is
        // ignored.
        handleLine(std::string_view(buf.data(), len), *map, *errTail);
        cause = texts::kEOF;
        break;
      }
      len += *n;
    }
    {
      // Wakes the calls still waiting, which then report that the process has exited. pendMu is
      // released before stateMu is taken, since rpc and start lock them in the opposite order.
      std::lock_guard lk(pendMu);
      for (auto& [id, slot] : *map) slot->Close();
      map->clear();
    }
    std::lock_guard lk(stateMu);
    // A late reader must not mark its successor dead, and a cause already recorded stays.
    if (gen == myGen && !dead) dead = codeError(kErrDaemonUnavailable, fmt::format(texts::kStreamBroken, cause));
  }

  static void copyErr(sys::Pipe& err, const std::shared_ptr<TailWriter>& errTail) {
    char buf[4096];
    for (;;) {
      auto n = err.Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      errTail->Write(std::string_view(buf, *n));
    }
  }

  // Writes one message; stateMu is held. The write's own timeout stays recognisable.
  zum::Status writeLocked(int64_t id, std::string_view method, std::optional<std::string_view> params,
                          Deadline deadline) {
    // An id of 0 makes a notification, written without an id member. params must already be JSON
    // text, as it goes into the message unchanged.
    if (!input) return std::unexpected(codeError(kErrDaemonUnavailable, texts::kNotReady));
    std::string msg = R"({"jsonrpc":"2.0")";
    if (id != 0) msg += fmt::format(R"(,"id":{})", id);
    msg += R"(,"method":)" + rawjson::Quote(method);
    if (params) {
      msg += R"(,"params":)";
      msg += *params;
    }
    msg += "}\n";
    auto w = input->Write(msg, deadline);
    // Passed on unwrapped, because rpc treats a write timeout as a timed-out call and other write
    // failures as a dead driver.
    if (!w && zum::Is(w.error(), sys::kErrWriteTimeout)) return w;
    if (!w) return std::unexpected(codeError(kErrDaemonUnavailable, fmt::format(texts::kWriteFailed, w.error().message)));
    return zum::Ok();
  }

  zum::Result<std::string> rpc(Deadline deadline, std::string_view method, std::optional<std::string_view> params) {
    auto slot = std::make_shared<Slot>();
    std::shared_ptr<PendingMap> map;
    int64_t id = 0;
    // Uses the map the slot was filed in, not the current pending, which a restart may have
    // replaced. Erasing an id that the reader already took does nothing.
    auto unregister = [&] {
      std::lock_guard lk(pendMu);
      map->erase(id);
    };
    {
      std::unique_lock lk(stateMu);
      if (!input) return std::unexpected(codeError(kErrDaemonUnavailable, texts::kNotReady));
      id = ++nextID;
      {
        // The slot is filed before the request is written; otherwise a quick answer could arrive
        // with no slot to go to and be dropped.
        std::lock_guard pl(pendMu);
        map = pending;
        (*map)[id] = slot;
      }
      auto w = writeLocked(id, method, params, deadline);
      // Released before the failure paths, because timedOut and markDead lock stateMu themselves
      // and the mutex is not recursive.
      lk.unlock();
      if (!w) {
        unregister();
        if (zum::Is(w.error(), sys::kErrWriteTimeout)) return timedOut(method);
        markDead(w.error());
        return std::unexpected(w.error());
      }
    }
    std::unique_lock sl(slot->mu);
    if (!slot->cv.wait_until(sl, deadline, [&] { return slot->resp || slot->closed; })) {
      // The slot's lock must go before unregister takes pendMu: readLoop closes slots while
      // holding pendMu, so the reverse order could deadlock.
      sl.unlock();
      unregister();
      return timedOut(method);
    }
    if (!slot->resp) return std::unexpected(codeError(kErrDaemonUnavailable, texts::kExited));
    const Response& r = *slot->resp;
    if (r.has_error) return std::unexpected(codeError(kErrToolError, fmt::format(texts::kDriverError, r.code, r.message)));
    // A response without a result answers with null: an empty value cannot be passed on.
    return r.result.value_or("null");
  }

  // The deadline passed: the driver is ended so that the next call starts afresh.
  std::unexpected<zum::Error> timedOut(std::string_view method) {
    // The tail outlives the process and is replaced by start alone, so the message built
    // afterwards still quotes the driver that was just ended.
    invalidate(zum::Error{fmt::format(texts::kCallCanceled, method, texts::kDeadlineExceeded), {}});
    return std::unexpected(timeoutError(method));
  }

  // Needs callMu and a known driver. The new tail and map are in place before the process starts,
  // so its readers and the calls that follow share the same ones.
  zum::Status start(Deadline deadline) {
    sys::ProcessSpec spec;
    spec.argv = {driver->Path, "mcp", "--grant", "existing-profile"};
    spec.pipeStdin = true;
    auto errTail = std::make_shared<TailWriter>();
    {
      std::lock_guard lk(tailMu);
      tail = errTail;
    }
    auto map = std::make_shared<PendingMap>();
    uint64_t myGen = 0;
    {
      std::lock_guard lk(stateMu);
      myGen = ++gen;
      procToken = newProcToken();
      // A reader of the previous process may have marked it dead after it was shut down.
      dead.reset();
      std::lock_guard pl(pendMu);
      pending = map;
    }
    sys::SupervisedOptions sup;
    sup.read_out = [this, myGen, map, errTail](sys::Pipe& out) { readLoop(out, myGen, map, errTail); };
    sup.read_err = [errTail](sys::Pipe& err) { copyErr(err, errTail); };
    // Closing its input is the request to leave; ask_grace is how long the driver has to follow
    // it.
    sup.ask = [](sys::Process& p) { p.Stdin()->Close(); };
    sup.ask_grace = opts.shutdown_wait;
    // Programs that the driver started may hold its outputs open.
    sup.output_grace = {};
    auto started = sys::Supervised::Start(spec, std::move(sup));
    if (!started)
      return std::unexpected(
          codeError(kErrDaemonUnavailable, fmt::format(texts::kStartFailed, driver->Path, started.error().message)));
    {
      std::lock_guard lk(stateMu);
      input = (*started)->Proc().Stdin();
      proc = std::move(*started);
    }
    auto hs = std::min(deadline, Clock::now() + opts.handshake_limit);
    if (auto r = rpc(hs, "initialize", kInitParams); !r) {
      shutdown();
      // Just the message of the inner error is kept, so even a handshake that timed out is
      // reported as an unavailable daemon, not as a timeout.
      return std::unexpected(codeError(kErrDaemonUnavailable, fmt::format(texts::kHandshakeFailed, r.error().message)));
    }
    zum::Status sent;
    {
      // A notification gets no answer, so it is written directly, without a slot. The lock ends
      // with this block because shutdown below takes it again.
      std::lock_guard lk(stateMu);
      sent = writeLocked(0, "notifications/initialized", std::nullopt, hs);
    }
    if (!sent) {
      shutdown();
      return std::unexpected(
          codeError(kErrDaemonUnavailable, fmt::format(texts::kInitializedFailed, sent.error().message)));
    }
    return zum::Ok();
  }

  // callMu is held.
  zum::Status ensure(Deadline deadline) {
    {
      std::lock_guard lk(stateMu);
      if (!dead && proc && input) return zum::Ok();
    }
    shutdown();
    // The search is repeated until it succeeds; from then on the path is remembered, also across
    // restarts.
    if (!driver) {
      auto found = FindDriver();
      if (!found) {
        auto e = codeError(kErrDriverMissing, found.error().message);
        markDead(e);
        return std::unexpected(e);
      }
      driver = *found;
    }
    auto s = start(deadline);
    // The mark does not bar later calls: the next ensure clears it through shutdown and tries
    // again.
    if (!s) markDead(s.error());
    return s;
  }

  // Session "s1" with token "1a2b3c4d" gives "s1-1a2b3c4d", so a restarted driver sees a new name
  // for the same session. Call it after ensure, since start renews the token.
  std::string sessionLabel(std::string_view session) {
    if (session.empty()) return {};
    std::lock_guard lk(stateMu);
    if (procToken.empty()) return std::string(session);
    return fmt::format("{}-{}", session, procToken);
  }
};

Client::Client() : Client(Options{}) {}
Client::Client(Options opts) : s_(std::make_unique<State>()) { s_->opts = opts; }
Client::~Client() { s_->shutdown(); }

// Waits for a running call to finish. The client stays usable: a later call starts a new process.
void Client::Shutdown() {
  std::lock_guard lk(s_->callMu);
  s_->shutdown();
}

namespace {

// A null result or null list means no tools, and unknown members are skipped. A member of the
// wrong type fails the whole list with kErrProtocolError.
zum::Result<std::vector<Tool>> parseTools(const std::string& raw) {
  auto bad = [](std::string why) {
    return std::unexpected(codeError(kErrProtocolError, fmt::format(texts::kToolsUnreadable, why)));
  };
  std::vector<Tool> tools;
  if (rawjson::KindOf(raw) == 'n') return tools;
  if (rawjson::KindOf(raw) != '{') return bad(rawjson::TypeError(raw, "the tools/list result"));
  for (const auto& [key, list] : rawjson::Members(raw)) {
    if (key != "tools") continue;
    // When tools is repeated, the last list replaces the earlier ones.
    tools.clear();
    if (rawjson::KindOf(list) == 'n') continue;
    if (rawjson::KindOf(list) != '[') return bad(rawjson::TypeError(list, "the field tools"));
    for (const auto& item : rawjson::Elements(list)) {
      Tool t;
      if (rawjson::KindOf(item) != 'n' && rawjson::KindOf(item) != '{') return bad(rawjson::TypeError(item, "a tool"));
      for (const auto& [field, value] : rawjson::Members(item)) {
        char k = rawjson::KindOf(value);
        if (field == "name" || field == "description") {
          if (k != '"' && k != 'n') return bad(rawjson::TypeError(value, "the field " + field));
          (field == "name" ? t.name : t.description) = k == 'n' ? "" : rawjson::Unquote(value);
        } else if (field == "inputSchema") {
          t.input_schema = value;
        }
      }
      tools.push_back(std::move(t));
    }
  }
  return tools;
}

}  // namespace

zum::Result<std::vector<Tool>> Client::ListTools(Deadline deadline) {
  std::unique_lock lk(s_->callMu, std::defer_lock);
  // Giving up here leaves the running driver alone, as it may still be serving the call that holds
  // the lock.
  if (!lk.try_lock_until(deadline)) return std::unexpected(s_->timeoutError("tools/list"));
  if (auto e = s_->ensure(deadline); !e) return std::unexpected(e.error());
  auto raw = s_->rpc(deadline, "tools/list", "{}");
  if (!raw) return std::unexpected(raw.error());
  return parseTools(*raw);
}

zum::Result<std::string> Client::CallTool(Deadline deadline, std::string_view tool, std::string_view args,
                                          std::string_view session) {
  // The arguments are checked before the lock is taken and before ensure, so a bad call neither
  // waits nor starts a driver.
  if (tool.empty()) return std::unexpected(codeError(kErrToolError, texts::kNoTool));
  std::vector<std::pair<std::string, std::string>> members;
  bool isNull = false;
  if (!args.empty()) {
    if (auto v = rawjson::Validate(args); !v)
      return std::unexpected(codeError(kErrToolError, fmt::format(texts::kArgsNotObject, v.error().message)));
    char k = rawjson::KindOf(args);
    if (k != '{' && k != 'n')
      return std::unexpected(
          codeError(kErrToolError, fmt::format(texts::kArgsNotObject, rawjson::TypeError(args, "an object"))));
    // Null is sent on as null, unless a session has to be added; then it becomes an object. Empty
    // args are sent as {}.
    isNull = k == 'n';
    // A repeated member keeps its first place and its last value.
    for (auto& [key, value] : rawjson::Members(args)) {
      auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
      if (same != members.end())
        same->second = std::move(value);
      else
        members.emplace_back(key, std::move(value));
    }
  }

  std::unique_lock lk(s_->callMu, std::defer_lock);
  if (!lk.try_lock_until(deadline)) return std::unexpected(s_->timeoutError("tools/call"));
  if (auto e = s_->ensure(deadline); !e) return std::unexpected(e.error());

  std::string label = s_->sessionLabel(session);
  // A session member given by the caller wins over the label.
  if (!label.empty() && std::none_of(members.begin(), members.end(), [](const auto& m) { return m.first == "session"; })) {
    members.emplace_back("session", rawjson::Quote(label));
    isNull = false;
  }
  std::string params =
      R"({"name":)" + rawjson::Quote(tool) + R"(,"arguments":)" + (isNull ? std::string("null") : objectText(members)) + "}";
  auto raw = s_->rpc(deadline, "tools/call", params);
  if (!raw) return std::unexpected(raw.error());
  // A tool can fail inside a successful response; a member isError that is true turns the result
  // into kErrToolError with the shortened result as message.
  if (rawjson::KindOf(*raw) == '{') {
    for (const auto& [key, value] : rawjson::Members(*raw))
      if (key == "isError" && value == "true") return std::unexpected(codeError(kErrToolError, truncate(*raw)));
  }
  return raw;
}

// Runs the driver for its version and then lists the tools under the same deadline. A failed
// version leaves found set and does not stop the second step, which starts the driver when none is
// running and leaves it running.
Status Client::Probe(Deadline deadline) {
  Status st;
  auto found = FindDriver();
  if (!found) {
    st.driver.error = found.error().message;
    st.daemon.error = texts::kNotInstalled;
    return st;
  }
  st.driver.found = true;
  st.driver.path = found->Path;
  if (auto v = found->Version(deadline))
    st.driver.version = *v;
  else
    st.driver.error = v.error().message;
  if (auto tools = ListTools(deadline)) {
    st.daemon.running = true;
    st.tool_count = static_cast<int64_t>(tools->size());
  } else {
    st.daemon.error = tools.error().message;
  }
  return st;
}

zum::Status EnsureAccessibility() { return zum::Ok(); }

}  // namespace cua

/*
 * Runs the client against a fake driver program and checks both the answers and the requests that
 * the driver logged. FakeDriver points the environment at that program and at files in a scratch
 * folder; the text given to set steers how the program answers. The tests create it before the
 * client, because the driver process needs those variables when it starts, and so the client,
 * destroyed first, ends its driver while the folder still exists. Process ids and request ids show
 * whether a driver was kept or replaced.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/cua/cua.h"
#include "pkg/cua/testdata/alive.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fileio.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testdata/procfake.h"
#include "pkg/sys/testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLong = 60s;  // for what must succeed: never reached

std::string Fake() { return BuiltProgramPath(ZUM_CUAFAKE); }

// Compared as exact text, so member order and spacing count. The id is 1 because this is a
// client's first request.
const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"corvane-local","version":"1"}}})";
const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// Takes id 2: the notification before it uses up no number.
const char* kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})";

// The stand-in driver, driven through a control file that it reads at each request.
struct FakeDriver {
  // Comes first because the file paths below are built from its folder, and members are
  // initialised in the order of their declaration.
  sys::testing::ScratchDir scratch{"zum-cua"};
  sys::testing::EnvGuard driver{"ZUM_CUA_DRIVER"}, control{"FAKE_CONTROL"}, log{"FAKE_CUA_LOG"},
      argv{"FAKE_CUA_ARGV"}, pid{"FAKE_CUA_PID"};
  std::string controlFile = sys::path::Join(scratch.dir, "control");
  std::string logFile = sys::path::Join(scratch.dir, "log");
  std::string argvFile = sys::path::Join(scratch.dir, "argv");
  std::string pidFile = sys::path::Join(scratch.dir, "pid");

  FakeDriver() {
    (void)sys::Setenv("ZUM_CUA_DRIVER", Fake());
    (void)sys::Setenv("FAKE_CONTROL", controlFile);
    (void)sys::Setenv("FAKE_CUA_LOG", logFile);
    (void)sys::Setenv("FAKE_CUA_ARGV", argvFile);
    (void)sys::Setenv("FAKE_CUA_PID", pidFile);
    set("");
  }
  // "NAME=value" lines; the stand-in reads them anew for each message.
  void set(const std::string& lines) { (void)sys::WriteFileAtomic(controlFile, lines, 0644); }
  // A file that cannot be read gives an empty text, so a log that does not exist yet counts as no
  // lines.
  std::string read(const std::string& path) {
    auto t = sys::ReadFile(path);
    return t ? *t : "";
  }
  // Just lines closed by a line feed count: "a\nb" gives "a" alone, so a line still being written
  // is left out.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text = read(logFile);
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }
  // The leading zero makes a missing pid file read as 0, where stoll would throw on an empty text;
  // "0" before "4321" still gives 4321.
  int64_t lastPid() { return std::stoll("0" + read(pidFile)); }
  // Waits (bounded) until the log holds a line containing what.
  bool waitForLine(const std::string& what) {
    for (auto until = Clock::now() + kLong; Clock::now() < until; std::this_thread::sleep_for(10ms))
      for (const auto& l : lines())
        if (l.find(what) != std::string::npos) return true;
    return false;
  }
};

cua::Client::Options quick() {
  cua::Client::Options o;
  o.handshake_limit = 30s;
  o.shutdown_wait = 3s;
  return o;
}

Clock::time_point in(Clock::duration d) { return Clock::now() + d; }

// Polls, because the process may take a moment to vanish; false means that it was still running
// after kLong.
bool waitGone(int64_t pid) {
  for (auto until = in(kLong); Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (!ProcessRunning(pid)) return true;
  return false;
}

// Turns a failure into text too, so that a failed comparison prints the error's message.
std::string textOf(const zum::Result<std::string>& r) { return r ? *r : "error: " + r.error().message; }

TEST(CuaClient, AFreshDriverGetsTheHandshakeThenTheListOfTools) {
  FakeDriver fake;
  cua::Client c(quick());
  auto tools = c.ListTools(in(kLong));
  ASSERT_TRUE(tools) << tools.error().message;
  auto lines = fake.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], kInit);
  EXPECT_EQ(lines[1], kInitialized);
  EXPECT_EQ(lines[2], kList);
  EXPECT_EQ(fake.read(fake.argvFile), "mcp --grant existing-profile\n");
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "click");
  EXPECT_EQ((*tools)[0].description, "Click at a point");
  EXPECT_EQ((*tools)[0].input_schema,
            R"({"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"}}})");
  EXPECT_EQ((*tools)[1].name, "screenshot");
  EXPECT_EQ((*tools)[1].description, "");
  // A missing schema stays unset, while a missing description reads as an empty text.
  EXPECT_FALSE((*tools)[1].input_schema);

  // The running driver serves the next call: no second handshake.
  ASSERT_TRUE(c.ListTools(in(kLong)));
  lines = fake.lines();
  // Three lines from the start plus this one request; a second handshake would have added two
  // more.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})");
}

TEST(CuaClient, ToolListsTheDriverMayAnswer) {
  struct Row {
    const char* name;
    std::string tools;  // FAKE_CUA_TOOLS
    size_t count;
    // An empty prefix marks a row that must succeed with count tools.
    std::string error;  // a prefix
  };
  const std::vector<Row> rows = {
      {"empty", "[]", 0, ""},
      {"null", "null", 0, ""},
      {"spaced", R"([ {"name" : "a", "inputSchema" : { "n" : 1 } } ])", 1, ""},
      {"not a list", R"("click")", 0, "tools/list 回执解析失败: json: cannot unmarshal string"},
      {"name not a text", R"([{"name":5}])", 0, "tools/list 回执解析失败: json: cannot unmarshal number"},
  };
  // Each row gets its own fake and client, so that no row depends on the driver left by another.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDriver fake;
    fake.set("FAKE_CUA_TOOLS=" + row.tools + "\n");
    cua::Client c(quick());
    auto tools = c.ListTools(in(kLong));
    if (row.error.empty()) {
      ASSERT_TRUE(tools) << tools.error().message;
      EXPECT_EQ(tools->size(), row.count);
    } else {
      ASSERT_FALSE(tools);
      EXPECT_EQ(cua::CodeOf(tools.error()), cua::Code::kProtocolError);
      EXPECT_TRUE(tools.error().message.starts_with(row.error)) << tools.error().message;
    }
  }
}

// The fake sends back the params it received, so the rows show the arguments just as they went
// over the wire: blanks between members gone, numbers digit for digit, and the session added last.
TEST(CuaClient, ArgumentsAndSessionAsTheDriverReceivesThem) {
  struct Row {
    const char* name;
    std::string args, session;
    std::string sent;  // the arguments received; TOKEN: the session token
  };
  const std::vector<Row> rows = {
      {"object", R"({"x":1,"y":2})", "", R"({"x":1,"y":2})"},
      {"spaced, numbers as written", R"( { "big" : 123456789012345678901234567890 , "f" : 1.50, "u": 18446744073709551615 } )", "",
       R"({"big":123456789012345678901234567890,"f":1.50,"u":18446744073709551615})"},
      {"session added", R"({"x":1})", "s1", R"({"x":1,"session":"s1-TOKEN"})"},
      {"own session kept", R"({"session":"mine","x":1})", "s1", R"({"session":"mine","x":1})"},
      {"null with a session", "null", "s1", R"({"session":"s1-TOKEN"})"},
      {"null alone", "null", "", "null"},
      {"none", "", "", "{}"},
      {"none with a session", "", "s2", R"({"session":"s2-TOKEN"})"},
      {"text values untouched", R"({"t":"a b\u00e9\"","n":[1, 2]})", "", R"({"t":"a b\u00e9\"","n":[1,2]})"},
  };
  FakeDriver fake;
  cua::Client c(quick());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = c.CallTool(in(kLong), "click", row.args, row.session);
    ASSERT_TRUE(r) << r.error().message;
    std::string want = R"({"content":[{"type":"text","text":"ok"}],"params":{"name":"click","arguments":)" + row.sent + "}}";
    // The text before the token is known, so its position in the wanted text is also its position
    // in the answer. Rows without a token are compared directly.
    auto token = want.find("TOKEN");
    if (token == std::string::npos) {
      EXPECT_EQ(*r, want);
      continue;
    }
    ASSERT_GT(r->size(), token + 8);
    std::string got = *r;
    std::string tok = got.substr(token, 8);
    // The token is random, so just its form is checked: eight hex digits. It is then replaced by
    // the word TOKEN for the full comparison.
    EXPECT_EQ(tok.find_first_not_of("0123456789abcdef"), std::string::npos) << got;
    EXPECT_EQ(got.replace(token, 8, "TOKEN"), want);
  }
}

TEST(CuaClient, ArgumentsThatAreNoObjectAreRefusedBeforeTheDriverStarts) {
  struct Row {
    const char* name;
    std::string args;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"array", "[1]", "args 必须是 JSON 对象: json: cannot unmarshal array into an object"},
      {"text", R"("x")", "args 必须是 JSON 对象: json: cannot unmarshal string into an object"},
      {"number", "7", "args 必须是 JSON 对象: json: cannot unmarshal number into an object"},
      {"invalid", "{x", "args 必须是 JSON 对象: "},
      {"blank", " ", "args 必须是 JSON 对象: "},
  };
  FakeDriver fake;
  cua::Client c(quick());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = c.CallTool(in(kLong), "click", row.args, "s1");
    ASSERT_FALSE(r);
    EXPECT_EQ(cua::CodeOf(r.error()), cua::Code::kToolError);
    EXPECT_TRUE(r.error().message.starts_with(row.message)) << r.error().message;
    // Longer than the bare prefix, so the message also carries a reason, whose wording the last
    // two rows leave open.
    EXPECT_GT(r.error().message.size(), std::string("args 必须是 JSON 对象: ").size());
  }
  auto r = c.CallTool(in(kLong), "", "{}", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tool 不能为空");
  EXPECT_EQ(cua::CodeOf(r.error()), cua::Code::kToolError);
  // An empty log shows that the refusals came before a driver was started.
  EXPECT_TRUE(fake.lines().empty());
}

TEST(CuaClient, WhatTheDriverAnswersACallWith) {
  // A tool error longer than 500 bytes, with a three-byte character across the cut.
  std::string longErr = R"({"isError":true,"content":")" + std::string(471, 'a') + "界界界界界界界界界界界界" + R"("})";
  // The text before the letters takes 27 bytes, and 27 + 471 = 498. The first three-byte character
  // would end at byte 501, past the limit of 500, so the cut falls back to 498.
  std::string longCut = longErr.substr(0, 498) + "…";
  struct Row {
    const char* name;
    std::string control;
    std::string result;                          // when the call succeeds
    cua::Code code;  // else
    std::string message;
  };
  const std::vector<Row> rows = {
      {"result as sent", R"(FAKE_CUA_RESULT={"n":123456789012345678901234567890,"f":1.50e3,"a":[ 1 ,2]})",
       R"({"n":123456789012345678901234567890,"f":1.50e3,"a":[1,2]})", cua::Code::kNone, ""},
      {"a scalar result", "FAKE_CUA_RESULT=42", "42", cua::Code::kNone, ""},
      {"no result", "FAKE_CUA_MODE=no-result", "null", cua::Code::kNone, ""},
      {"a request of the driver first", "FAKE_CUA_MODE=method-first\nFAKE_CUA_RESULT={\"ok\":1}", R"({"ok":1})",
       cua::Code::kNone, ""},
      {"lines end in CR LF", "FAKE_CUA_MODE=crlf\nFAKE_CUA_RESULT={\"ok\":2}", R"({"ok":2})", cua::Code::kNone, ""},
      {"isError false", R"(FAKE_CUA_RESULT={"isError":false})", R"({"isError":false})", cua::Code::kNone, ""},
      {"isError", R"(FAKE_CUA_RESULT={"isError":true,"content":[]})", "", cua::Code::kToolError,
       R"({"isError":true,"content":[]})"},
      {"long isError", "FAKE_CUA_RESULT=" + longErr, "", cua::Code::kToolError, longCut},
      {"JSON-RPC error", "FAKE_CUA_MODE=rpc-error", "", cua::Code::kToolError, "驱动报错 -32602: unknown tool"},
  };
  // One driver serves the whole table; it rereads its control file for each message, so set takes
  // effect without a restart.
  FakeDriver fake;
  cua::Client c(quick());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.set(row.control + "\n");
    auto r = c.CallTool(in(kLong), "click", "{}", "");
    if (row.code == cua::Code::kNone) {
      EXPECT_EQ(textOf(r), row.result);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(cua::CodeOf(r.error()), row.code);
      EXPECT_EQ(r.error().message, row.message);
    }
  }
  // None of these ended the driver.
  EXPECT_EQ(fake.lines()[0], kInit);
  // A handshake after the first line would mean that one of the failed calls had cost the driver
  // its process.
  for (size_t i = 1; i < fake.lines().size(); ++i)
    EXPECT_EQ(fake.lines()[i].find(R"("method":"initialize")"), std::string::npos);
}

TEST(CuaClient, ALargeResultPassesWholeUpTo64MiBALine) {
  FakeDriver fake;
  fake.set("FAKE_CUA_BIG=" + std::to_string(9 << 20) + "\n");
  cua::Client c(quick());
  auto r = c.CallTool(in(kLong), "click", "{}", "");
  ASSERT_TRUE(r) << r.error().message;
  // The 11 extra bytes are the nine of {"blob":" and the closing quote and brace. At 9 MiB the
  // line makes the client's buffer grow from 64 KiB to 16 MiB.
  EXPECT_EQ(r->size(), (9u << 20) + 11);
  EXPECT_TRUE(r->starts_with(R"({"blob":"xxx)"));

  // A longer line ends the reading of that driver; the next call starts another.
  fake.set("FAKE_CUA_BIG=" + std::to_string(64 << 20) + "\n");
  // The blob alone fills the largest buffer without a line feed, so the reader stops and the
  // waiting call learns that the process is gone.
  r = c.CallTool(in(kLong), "click", "{}", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(cua::CodeOf(r.error()), cua::Code::kDaemonUnavailable);
  EXPECT_EQ(r.error().message, "MCP 进程已退出");
  fake.set("FAKE_CUA_RESULT=1\n");
  EXPECT_EQ(textOf(c.CallTool(in(kLong), "click", "{}", "")), "1");
}

// Follows a timeout through to recovery: the error quotes the driver's output, the old process
// goes, and the next call gets a new one.
TEST(CuaClient, ATimeoutEndsTheDriverQuotesItsOutputAndTheNextCallStartsAnother) {
  FakeDriver fake;
  // Non-JSON lines before each answer, 3000 bytes each: the tail keeps the last 4096 bytes.
  std::string noise = "log " + std::string(2996, 'n');
  fake.set("FAKE_CUA_MODE=hang-call\nFAKE_CUA_NOISE=" + noise + "\n");
  cua::Client c(quick());
  ASSERT_TRUE(c.ListTools(in(kLong)));
  int64_t first = fake.lastPid();
  ASSERT_TRUE(ProcessRunning(first));
  auto r = c.CallTool(in(300ms), "click", "{}", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(cua::CodeOf(r.error()), cua::Code::kTimeout);
  std::string both = noise + noise;
  // The handshake and the list each left a noise line of 3000 bytes. Of these 6000 the tail has
  // dropped the first 1904; line feeds are not part of it.
  EXPECT_EQ(r.error().message, "tools/call 超时（" + both.substr(both.size() - 4096) + "）");
  EXPECT_TRUE(waitGone(first)) << "the timed-out driver still runs";

  fake.set("FAKE_CUA_RESULT={\"again\":true}\n");
  EXPECT_EQ(textOf(c.CallTool(in(kLong), "click", "{}", "")), R"({"again":true})");
  EXPECT_NE(fake.lastPid(), first);
  auto lines = fake.lines();
  // ids 1 (initialize), 2 (tools/list), 3 (the call that timed out), then the new driver.
  ASSERT_EQ(lines.size(), 7u);
  // The numbering continues in the new process, so its handshake has id 4 and is otherwise the
  // same text.
  EXPECT_EQ(lines[4], std::string(kInit).replace(std::string(kInit).find("\"id\":1"), 6, "\"id\":4"));
  EXPECT_EQ(lines[5], kInitialized);
  EXPECT_TRUE(lines[6].starts_with(R"({"jsonrpc":"2.0","id":5,"method":"tools/call")")) << lines[6];
  // The new driver keeps serving.
  EXPECT_TRUE(c.ListTools(in(kLong)));
}

TEST(CuaClient, StandardErrorShowsInATimeout) {
  FakeDriver fake;
  fake.set("FAKE_CUA_MODE=hang-call\nFAKE_CUA_STDERR=driver says hello\n");
  cua::Client c(quick());
  ASSERT_TRUE(c.ListTools(in(kLong)));
  // This text comes through the copier of standard error, apart from the answers; the two seconds
  // also give it time to arrive.
  auto r = c.CallTool(in(2s), "click", "{}", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tools/call 超时（driver says hello）");
}

// The end of the output wakes the waiting call, so it fails at once and does not sit out its long
// deadline.
TEST(CuaClient, TheDriverExitingDuringACall) {
  FakeDriver fake;
  fake.set("FAKE_CUA_MODE=exit-call\n");
  cua::Client c(quick());
  auto r = c.CallTool(in(kLong), "click", "{}", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(cua::CodeOf(r.error()), cua::Code::kDaemonUnavailable);
  EXPECT_EQ(r.error().message, "MCP 进程已退出");
  fake.set("");
  EXPECT_TRUE(c.CallTool(in(kLong), "click", "{}", ""));
  auto lines = fake.lines();
  // Two lines of handshake and one call for each of the two drivers, with ids 1 and 2, then 3 and
  // 4.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[3].starts_with(R"({"jsonrpc":"2.0","id":3,"method":"initialize")")) << lines[3];
  EXPECT_TRUE(lines[5].starts_with(R"({"jsonrpc":"2.0","id":4,"method":"tools/call")")) << lines[5];
}

TEST(CuaClient, ADriverThatNeverAnswersTheHandshake) {
  FakeDriver fake;
  fake.set("FAKE_CUA_MODE=silent-init\n");
  for (bool callerFirst : {false, true}) {
    SCOPED_TRACE(callerFirst ? "the caller's deadline" : "the handshake limit");
    auto opts = quick();
    // The handshake ends at the earlier of the two limits, so each round makes a different one the
    // short one.
    opts.handshake_limit = callerFirst ? 30s : 300ms;
    cua::Client c(opts);
    auto r = c.ListTools(in(callerFirst ? 300ms : kLong));
    ASSERT_FALSE(r);
    EXPECT_EQ(cua::CodeOf(r.error()), cua::Code::kDaemonUnavailable);
    // The inner timeout shows in the text, while the code says that the daemon is unavailable. The
    // brackets are empty because the driver had printed nothing.
    EXPECT_EQ(r.error().message, "MCP 握手失败: initialize 超时（）");
    EXPECT_TRUE(waitGone(fake.lastPid())) << "the silent driver still runs";
  }
}

// Calls share one driver and run one after another; the second must give up while still waiting
// for its turn.
TEST(CuaClient, ASecondCallWaitsForTheFirstAndGivesUpAtItsOwnDeadline) {
  FakeDriver fake;
  fake.set("FAKE_CUA_MODE=hang-call\n");
  cua::Client c(quick());
  ASSERT_TRUE(c.ListTools(in(kLong)));
  std::atomic<bool> firstDone = false;
  zum::Result<std::string> first;
  std::thread t([&] {
    first = c.CallTool(in(5s), "click", R"({"n":1})", "");
    firstDone = true;
  });
  // Once the driver has logged the request, the first call surely holds the lock that the second
  // one will wait for.
  ASSERT_TRUE(fake.waitForLine(R"("n":1)")) << "the first call never reached the driver";
  auto second = c.CallTool(in(300ms), "click", R"({"n":2})", "");
  EXPECT_FALSE(firstDone) << "the second call should give up while the first still waits";
  ASSERT_FALSE(second);
  EXPECT_EQ(cua::CodeOf(second.error()), cua::Code::kTimeout);
  EXPECT_EQ(second.error().message, "tools/call 超时（）");
  // The join comes before first is read, as the other thread writes it without a lock.
  t.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "tools/call 超时（）");
  // The second call timed out before it had the lock, so its request must not show up in the log.
  for (const auto& l : fake.lines()) EXPECT_EQ(l.find(R"("n":2)"), std::string::npos) << "the second call was sent";
}

TEST(CuaClient, AWriteToADriverThatStoppedReadingEndsAtTheDeadline) {
  FakeDriver fake;
  fake.set("FAKE_CUA_MODE=stop-reading\n");
  cua::Client c(quick());
  ASSERT_TRUE(c.ListTools(in(kLong)));
  int64_t first = fake.lastPid();
  // Eight MiB is far more than a pipe buffers, so the write itself blocks once the driver stops
  // reading. This covers the write's timeout, not the wait for an answer.
  std::string big = R"({"blob":")" + std::string(8 << 20, 'b') + "\"}";
  auto r = c.CallTool(in(500ms), "click", big, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(cua::CodeOf(r.error()), cua::Code::kTimeout);
  EXPECT_EQ(r.error().message, "tools/call 超时（）");
  EXPECT_TRUE(waitGone(first)) << "the driver that stopped reading still runs";
  fake.set("");
  EXPECT_TRUE(c.CallTool(in(kLong), "click", "{}", ""));
}

// The first mode is a driver that follows its closed input; the second does not react to it and
// has to be ended after the wait.
TEST(CuaClient, ShutdownEndsTheDriverAlsoWhenItIgnoresItsInput) {
  for (const char* mode : {"", "stop-reading"}) {
    SCOPED_TRACE(mode);
    FakeDriver fake;
    fake.set(std::string("FAKE_CUA_MODE=") + mode + "\n");
    auto opts = quick();
    // Kept short because the stubborn driver uses up the whole wait.
    opts.shutdown_wait = 200ms;
    cua::Client c(opts);
    ASSERT_TRUE(c.ListTools(in(kLong)));
    int64_t pid = fake.lastPid();
    c.Shutdown();
    EXPECT_TRUE(waitGone(pid));
  }
}

// A failed search is not remembered: the same client finds the driver as soon as the variable is
// right. A successful one is, and outlasts both a shutdown and a wrong variable.
TEST(CuaClient, ADriverMissingThenFoundIsRememberedOnceFound) {
  FakeDriver fake;
  std::string missing = sys::path::Join(fake.scratch.dir, "nothing");
  (void)sys::Setenv("ZUM_CUA_DRIVER", missing);
  cua::Client c(quick());
  auto r = c.CallTool(in(kLong), "click", "{}", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(cua::CodeOf(r.error()), cua::Code::kDriverMissing);
  EXPECT_EQ(r.error().message, "环境变量 ZUM_CUA_DRIVER 指向的驱动不存在或不可执行: " + missing);

  (void)sys::Setenv("ZUM_CUA_DRIVER", Fake());
  ASSERT_TRUE(c.ListTools(in(kLong)));
  c.Shutdown();
  (void)sys::Setenv("ZUM_CUA_DRIVER", missing);
  EXPECT_TRUE(c.ListTools(in(kLong)));  // started again from the remembered path
}

TEST(CuaClient, ProbeReportsDriverAndDaemon) {
  FakeDriver fake;
  std::string missing = sys::path::Join(fake.scratch.dir, "nothing");
  (void)sys::Setenv("ZUM_CUA_DRIVER", missing);
  cua::Client c(quick());
  // Without a driver the probe stops early, and the daemon's error just says that nothing is
  // installed.
  auto st = c.Probe(in(kLong));
  EXPECT_EQ(st.platform, "windows");
  EXPECT_TRUE(st.os_supported);
  EXPECT_FALSE(st.driver.found);
  EXPECT_EQ(st.driver.error, "环境变量 ZUM_CUA_DRIVER 指向的驱动不存在或不可执行: " + missing);
  EXPECT_FALSE(st.daemon.running);
  EXPECT_EQ(st.daemon.error, "驱动未装，无法启动");

  (void)sys::Setenv("ZUM_CUA_DRIVER", Fake());
  // The same client recovers here, and its probe leaves a running driver behind.
  st = c.Probe(in(kLong));
  EXPECT_TRUE(st.driver.found);
  EXPECT_EQ(st.driver.path, Fake());
  EXPECT_EQ(st.driver.version, "1.4.2");
  EXPECT_EQ(st.driver.error, "");
  EXPECT_TRUE(st.daemon.running);
  EXPECT_EQ(st.daemon.error, "");
  EXPECT_EQ(st.tool_count, 2);

  fake.set("FAKE_CUA_MODE=silent-init\n");
  auto opts = quick();
  opts.handshake_limit = 200ms;
  // A second client is needed, because the first already has a driver past its handshake and would
  // not shake hands again.
  cua::Client silent(opts);
  st = silent.Probe(in(kLong));
  // Asking for the version is a separate run of the program, so the driver counts as found
  // although its handshake fails.
  EXPECT_TRUE(st.driver.found);
  EXPECT_FALSE(st.daemon.running);
  EXPECT_EQ(st.daemon.error, "MCP 握手失败: initialize 超时（）");
}

}  // namespace

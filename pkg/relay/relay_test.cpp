#include "pkg/relay/relay.h"

#include <gtest/gtest.h>

#include <utility>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/cua/cua.h"
#include "pkg/cua/testdata/lookupenv.h"
#include "pkg/relay/publish.h"
#include "pkg/procenv/procenv.h"
#include "pkg/relay/internal.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testdata/procfake.h"
#include "pkg/sys/testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// The service of these tests, built once.
relay::Service& ops() {
  static relay::Service s;
  return s;
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Runs an op that must succeed and parses its result, keeping the key order.
nlohmann::ordered_json ok(std::string_view op, const std::string& payload) {
  auto r = ops().Handle(op, payload);
  EXPECT_TRUE(r) << op << " " << payload << ": " << (r ? "" : r.error().message);
  return r ? nlohmann::ordered_json::parse(*r) : nlohmann::ordered_json();
}

std::string failure(std::string_view op, const std::string& payload) {
  auto r = ops().Handle(op, payload);
  EXPECT_FALSE(r) << op << " " << payload;
  return r ? "" : r.error().message;
}

std::string execPayload(const std::string& command, int64_t timeoutMs = 0, const std::string& cwd = "") {
  json p{{"command", command}};
  if (timeoutMs) p["timeout_ms"] = timeoutMs;
  if (!cwd.empty()) p["cwd"] = cwd;
  return p.dump();
}

TEST(Handle, UnknownOps) {
  struct Case {
    std::string op, want;
  } cases[] = {
      {"nope", "未知能力 \"nope\""},
      {"EXEC", "未知能力 \"EXEC\""},
      {"", "未知能力 \"\""},
      {"exec ", "未知能力 \"exec \""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.op, "{}"), c.want);
}

TEST(Handle, RegisteredOpsPlugIn) {
  ASSERT_TRUE(ops().Register("screen-sources", [](std::string_view p) -> zum::Result<std::string> {
    return "{\"got\":" + std::string(p) + "}";
  }));
  EXPECT_EQ(ok("screen-sources", "{\"a\":1}")["got"]["a"], 1);
  ASSERT_TRUE(ops().Register("screen-sources", [](std::string_view p) { return ops().opScreenSources(p); }));
  EXPECT_FALSE(ops().Register("not-an-op", [](std::string_view) -> zum::Result<std::string> { return "{}"; }));
  EXPECT_EQ(failure("not-an-op", "{}"), "未知能力 \"not-an-op\"");
}

TEST(Handle, MalformedPayloadsNameTheOp) {
  for (std::string op : {"exec", "port", "exec-bg", "job-log", "job-kill"}) {
    for (std::string payload : {"", "  ", "[1]", "\"x\"", "null", "{bad", "{} x"}) {
      auto msg = failure(op, payload);
      EXPECT_TRUE(msg.starts_with(op + " 参数错误: ")) << op << " [" << payload << "]: " << msg;
      EXPECT_GT(msg.size(), op.size() + 15) << msg;
    }
  }
  // Members of the wrong type are payload errors too; unknown members are ignored.
  EXPECT_TRUE(failure("exec", R"({"command": 5})").starts_with("exec 参数错误: "));
  EXPECT_TRUE(failure("exec", R"({"command": "x", "timeout_ms": 1.5})").starts_with("exec 参数错误: "));
  EXPECT_TRUE(failure("port", R"({"host": "127.0.0.1", "port": "80"})").starts_with("port 参数错误: "));
  EXPECT_EQ(failure("exec", R"({"cmd": "x"})"), "command 不能为空");
  EXPECT_EQ(failure("exec-bg", R"({"command": ""})"), "command 不能为空");
  // job-list and job-reap read no payload.
  EXPECT_TRUE(ok("job-list", "{bad").contains("jobs"));
  EXPECT_TRUE(ok("job-reap", "").contains("reaped"));
}

TEST(Exec, ResultKeysOutputsAndExitCode) {
  auto r = ok("exec", execPayload(ProcfakeCommand("out hello err oops exit 3")));
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"duration_ms", "exit_code", "stderr", "stdout"}));
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_EQ(r["stdout"], "hello\n");
  EXPECT_EQ(r["stderr"], "oops\n");
  EXPECT_GE(r["duration_ms"].get<int64_t>(), 0);
}

TEST(Exec, CommandReachesTheShellUnchanged) {
  // Quotes, an ampersand inside quotes and a second command after an unquoted one.
  auto r = ok("exec", execPayload(ProcfakeCommand("out \"a & b\" out \"c|d\"") + " && " +
                                  ProcfakeCommand("out second")));
  EXPECT_EQ(r["stdout"], "a & b\nc|d\nsecond\n");
  EXPECT_EQ(r["exit_code"], 0);
#ifdef _WIN32
  auto dir = ok("exec", execPayload("dir \"C:\\Program Files\""));
  EXPECT_EQ(dir["exit_code"], 0) << dir.dump();
  EXPECT_NE(dir["stdout"].get<std::string>().find("Program Files"), std::string::npos) << dir.dump();
#endif
}

TEST(Exec, InvalidUTF8BecomesReplacementCharacters) {
  auto r = ok("exec", execPayload(ProcfakeCommand("hex 61ff62e4b8ade4b8")));
  EXPECT_EQ(r["stdout"], "a\xEF\xBF\xBD" "b\xE4\xB8\xAD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Exec, WorkingFolder) {
  sys::testing::ScratchDir dir;
  auto r = ok("exec", execPayload(ProcfakeCommand("pwd"), 0, dir.dir));
  EXPECT_NE(r["stdout"].get<std::string>().find(sys::path::Base(dir.dir)), std::string::npos) << r.dump();

  auto home = ok("exec", execPayload(ProcfakeCommand("pwd"), 0, "~"));
  EXPECT_EQ(home["stdout"], procenv::ExpandHome("~") + "\n");

  auto missing = sys::path::Join(dir.dir, "missing");
  auto m = ok("exec", execPayload(ProcfakeCommand("out x"), 0, missing));
  EXPECT_EQ(m["exit_code"], -1);
  EXPECT_EQ(m["stdout"], "");
  EXPECT_NE(m["stderr"].get<std::string>().find(missing), std::string::npos) << m.dump();
}

TEST(Exec, Timeouts) {
  EXPECT_EQ(relay::execTimeout(0), 30s);
  EXPECT_EQ(relay::execTimeout(-5), 30s);
  EXPECT_EQ(relay::execTimeout(100), 100ms);
}

// A deadline this far ahead finds the shell running, its first words written, even on a
// loaded machine under Wine (8 s was once too short there), which cannot end a process that
// is still starting.
constexpr int64_t kRunningByMs = 30000;

TEST(Exec, DeadlineAnswersWithCodeOneAndTheOutputSoFar) {
  // A loop inside the shell itself, so that ending the shell ends the command.
#ifdef _WIN32
  const std::string command = "echo early& for /L %i in (1,1,2000000000) do @rem";
#else
  const std::string command = "echo early; while :; do :; done";
#endif
  struct Case {
    int64_t timeoutMs;
    bool outputSeen;  // a short deadline may come before the shell wrote anything
  } cases[] = {
#ifndef _WIN32
      {100, false},
#endif
      {kRunningByMs, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    auto start = Clock::now();
    auto r = ok("exec", execPayload(command, c.timeoutMs));
    auto took = Clock::now() - start;
    EXPECT_EQ(r["exit_code"], 1);
    if (c.outputSeen) {
      EXPECT_TRUE(r["stdout"] == "early\n" || r["stdout"] == "early\r\n") << r.dump();
    }
    // The loop never ends on its own: only the deadline answers.
    EXPECT_GE(took, std::chrono::milliseconds(c.timeoutMs));
    EXPECT_LT(took, std::chrono::milliseconds(c.timeoutMs) + 60s) << "no answer at the deadline";
    EXPECT_GE(r["duration_ms"].get<int64_t>(), c.timeoutMs);
  }
}

TEST(Exec, ProgramLeftRunningByTheCommandDoesNotHoldTheAnswer) {
  sys::testing::ScratchDir dir;
  std::string tick = sys::path::Join(dir.dir, "tick");
  auto start = Clock::now();
  // The started program holds the output until it is told to stop, so the answer comes at the
  // deadline; that deadline must find the shell ended, which under Wine on a loaded machine
  // (two program starts) took more than 8 s.
  constexpr int64_t kShellEndedByMs = 30000;
  auto r = ok("exec", execPayload(ProcfakeCommand("out parent spawn tick " + tick + " 120000"), kShellEndedByMs));
  auto took = Clock::now() - start;
  std::string seen = ReadTestFile(tick);
  EXPECT_EQ(r["exit_code"], 0);  // the command's own code
  EXPECT_EQ(r["stdout"], "parent\n");
  EXPECT_GE(took, std::chrono::milliseconds(kShellEndedByMs));
  EXPECT_EQ(seen.find("done"), std::string::npos) << "the answer waited for the started program";
  // It keeps running to its own end.
  EXPECT_TRUE(WaitForText(tick, seen + "t"));
  StopTicker(tick);
  EXPECT_TRUE(WaitForText(tick, "done"));
}

// A loopback listener on a free port; stopped when the test ends.
struct Listener {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  bool open(const char* address) {
    boost::system::error_code ec;
    auto ep = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 0);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(16, ec);
    return !ec;
  }
  int port() const { return acceptor.local_endpoint().port(); }
};

TEST(Port, ReachableOnIPv4AndIPv6) {
  struct Case {
    const char* host;
    const char* addrForm;
  } cases[] = {{"127.0.0.1", "127.0.0.1:{}"}, {"::1", "[::1]:{}"}};
  for (const auto& c : cases) {
    Listener l;
    if (!l.open(c.host)) {
      ADD_FAILURE() << "cannot listen on " << c.host;
      continue;
    }
    json payload{{"host", c.host}, {"port", l.port()}, {"protocol", "tcp"}};
    auto r = ok("port", payload.dump());
    EXPECT_EQ(keysOf(r), (std::vector<std::string>{"addr", "note", "protocol", "reachable"}));
    EXPECT_EQ(r["addr"], fmt::format(fmt::runtime(c.addrForm), l.port()));
    EXPECT_EQ(r["note"], "端口可达；完整双向转发待 gate relay 数据通道联调（M0 里程碑）");
    EXPECT_EQ(r["protocol"], "tcp");
    EXPECT_EQ(r["reachable"], true);
  }
  Listener l;
  ASSERT_TRUE(l.open("127.0.0.1"));
  auto r = ok("port", json{{"host", "127.0.0.1"}, {"port", l.port()}}.dump());
  EXPECT_EQ(r["protocol"], "");
}

TEST(Port, ClosedPortIsAnError) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    int port;
    {
      Listener l;
      if (!l.open(host)) {
        ADD_FAILURE() << "cannot listen on " << host;
        continue;
      }
      port = l.port();
    }  // closed again: nothing listens there now
    auto msg = failure("port", json{{"host", host}, {"port", port}}.dump());
    std::string addr = std::string(host).find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                          : fmt::format("{}:{}", host, port);
    EXPECT_TRUE(msg.starts_with("本机 " + addr + " 不可达: ")) << msg;
  }
  EXPECT_TRUE(failure("port", R"({"host": "127.0.0.1", "port": 70000})").starts_with("本机 127.0.0.1:70000 不可达: "));
}

class JobOps : public ::testing::Test {
 protected:
  void SetUp() override { ops().Handle("job-reap", ""); }
  void TearDown() override {
    auto list = ok("job-list", "");
    for (auto& j : list["jobs"])
      if (j["state"] == "running") ops().Handle("job-kill", json{{"job_id", j["job_id"]}}.dump());
    waitAllDone();
    ops().Handle("job-reap", "");
  }
  void waitAllDone() {
    auto end = Clock::now() + 120s;
    nlohmann::ordered_json list;
    while (Clock::now() < end) {
      bool running = false;
      list = ok("job-list", "");
      for (auto& j : list["jobs"]) running |= j["state"] == "running";
      if (!running) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "jobs still run after 120 s: " << list.dump();
  }
  std::string startJob(const std::string& steps, const std::string& cwd = "") {
    json p{{"command", ProcfakeCommand(steps)}};
    if (!cwd.empty()) p["cwd"] = cwd;
    auto r = ok("exec-bg", p.dump());
    EXPECT_EQ(keysOf(r), (std::vector<std::string>{"job_id", "state"}));
    EXPECT_EQ(r["state"], "running");
    return r.value("job_id", "");
  }
};

TEST_F(JobOps, Lifecycle) {
  auto id = startJob("lines 3 x");
  waitAllDone();
  auto log = ok("job-log", json{{"job_id", id}, {"offset", 1}}.dump());
  EXPECT_EQ(keysOf(log), (std::vector<std::string>{"job_id", "state", "exit_code", "started_at", "updated_at", "lines",
                                                   "next_offset", "truncated"}));
  EXPECT_EQ(log["state"], "exited");
  EXPECT_EQ(log["lines"], json::array({"x2", "x3"}));
  EXPECT_EQ(log["next_offset"], 3);
  EXPECT_EQ(log["truncated"], false);

  auto list = ok("job-list", "");
  ASSERT_EQ(list["jobs"].size(), 1u);
  EXPECT_EQ(keysOf(list["jobs"][0]),
            (std::vector<std::string>{"job_id", "command", "state", "exit_code", "started_at", "updated_at"}));

  auto reap = ok("job-reap", "");
  EXPECT_EQ(keysOf(reap), (std::vector<std::string>{"ok", "reaped", "remaining"}));
  EXPECT_EQ(reap["reaped"], 1);
  EXPECT_EQ(reap["remaining"], 0);
  EXPECT_EQ(failure("job-log", json{{"job_id", id}}.dump()), "没有这个任务: " + id);
  EXPECT_EQ(failure("job-kill", json{{"job_id", id}}.dump()), "没有这个任务: " + id);
}

TEST_F(JobOps, KillEndsTheJobAndWhatItStarted) {
  sys::testing::ScratchDir dir;
  std::string tick = sys::path::Join(dir.dir, "tick");
  auto id = startJob("spawn tick " + tick + " 120000");
  ASSERT_TRUE(WaitForText(tick, "t"));
  auto r = ok("job-kill", json{{"job_id", id}}.dump());
  EXPECT_EQ(r.dump(), R"({"ok":true,"state":"killed"})");
  auto job = ok("job-list", "")["jobs"][0];
  EXPECT_EQ(job["state"], "killed");
  EXPECT_EQ(job["exit_code"], -9);
  EXPECT_TRUE(WaitForTickerEnded(tick));
  StopTicker(tick);  // in case it was not ended
}

TEST_F(JobOps, TwentyFirstJobIsRefusedUntilReaped) {
  for (int i = 0; i < 20; ++i) startJob("exit 0");
  waitAllDone();
  EXPECT_EQ(failure("exec-bg", json{{"command", ProcfakeCommand("exit 0")}}.dump()),
            "后台任务已达上限 20，请先 job-kill 或等 TTL 回收");
  EXPECT_EQ(ok("job-reap", "")["reaped"], 20);
  startJob("exit 0");
}

TEST_F(JobOps, MissingCwdIsNotListed) {
  sys::testing::ScratchDir dir;
  auto msg = failure("exec-bg", json{{"command", ProcfakeCommand("exit 0")}, {"cwd", sys::path::Join(dir.dir, "no")}}.dump());
  EXPECT_FALSE(msg.empty());
  EXPECT_EQ(ok("job-list", "")["jobs"], json::array());
}

TEST(Summary, Requests) {
  std::string longCmd(130, 'a');
  std::string longCn;
  for (int i = 0; i < 50; ++i) longCn += "中";  // 150 bytes; 120 is a character boundary
  std::string longCn2 = "x" + longCn;          // 121 bytes before the cut: 119 bytes stay whole
  struct Case {
    std::string op, payload, want;
  } cases[] = {
      {"exec", R"({"command":"dir"})", "exec \"dir\""},
      {"exec", R"({"command":"dir","cwd":"~/x"})", "exec \"dir\"（cwd=~/x）"},
      {"exec", R"({"command":""})", "exec (<空命令>)"},
      {"exec", R"({"command":5})", "exec (<空命令>)"},
      {"exec", "not json", "exec (<空命令>)"},
      {"exec", json{{"command", longCmd}}.dump(), "exec \"" + std::string(120, 'a') + "…\""},
      {"exec", json{{"command", longCn2}}.dump(), "exec \"x" + longCn.substr(0, 117) + "…\""},
      {"port", R"({"host":"10.0.0.1","port":22})", "port 可达性: 10.0.0.1:22"},
      {"port", R"({"host":"h"})", "port 可达性: h:0"},
      {"exec-bg", R"({"command":"run \"x\""})", "后台任务: \"run \\\"x\\\"\"（进程留在本机，可随时查日志/终止）"},
      {"job-log", R"({"job_id":"job-1-2"})", "读取后台任务日志: job-1-2"},
      {"job-kill", R"({"job_id":"job-1-2"})", "终止后台任务: job-1-2"},
      {"job-list", "", "查询后台任务列表"},
      {"share-rm", R"({"path":"C:\\a"})", "取消共享: C:\\a"},
      {"screenshot", "{}", "屏幕截图（本机将弹出系统截图工具，最长边上限 2048 px，请亲手框选）"},
      {"screenshot", R"({"max_edge":-1})", "屏幕截图（本机将弹出系统截图工具，最长边上限 2048 px，请亲手框选）"},
      {"screenshot", R"({"max_edge":1024})", "屏幕截图（本机将弹出系统截图工具，最长边上限 1024 px，请亲手框选）"},
      {"share-list", "", "查询共享目录白名单"},
      {"share-pick", "", "请求映射文件夹（本机将弹出系统选择框，请亲手选择）"},
      {"cua", "{}", "cua"},
      {"", "{}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::OpSummary(c.op, c.payload), c.want) << c.op << " " << c.payload;
}

TEST(Summary, Results) {
  struct Case {
    std::string op, result, want;
  } cases[] = {
      {"exec", R"({"duration_ms":12,"exit_code":0,"stderr":"","stdout":"héllo"})", "完成: exit=0 · 12 ms · stdout 6 字节"},
      {"exec", R"({"duration_ms":5,"exit_code":-1,"stderr":"bad","stdout":""})", "完成: exit=-1 · 5 ms · stderr 3 字节"},
      {"exec", "{}", "完成: exit=<nil> · <nil> ms"},
      {"port", R"({"reachable":true})", "完成: 端口可达"},
      {"port", R"({"reachable":"yes"})", "完成: 端口不可达"},
      {"exec-bg", R"({"job_id":"job-9-1","state":"running"})", "已启动: job-9-1（用 local.sh job job-9-1 看日志）"},
      {"job-log", R"({"state":"running","lines":["a","b"]})", "完成: running · 2 行"},
      {"job-kill", R"({"ok":true})", "完成: 已终止"},
      {"job-list", R"({"jobs":[{},{}]})", "完成: 2 个后台任务"},
      {"job-list", R"({"jobs":null})", "完成"},
      {"share-rm", "{}", "完成: 已取消共享"},
      {"screenshot", R"({"cancelled":true})", "完成: 用户取消截图"},
      {"screenshot", R"({"width":800,"height":600,"bytes":12345})", "完成: 截图 800×600 · 12345 字节"},
      {"share-list", R"({"shares":["a","b","c"]})", "完成: 共 3 个共享目录"},
      {"share-list", "{}", "完成: 共 0 个共享目录"},
      {"share-pick", R"({"path":"D:\\x"})", "完成: 已共享 D:\\x"},
      {"share-pick", R"({"cancelled":true})", "完成"},
      {"job-reap", R"({"ok":true})", "完成"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::ResultSummary(c.op, c.result), c.want) << c.op << " " << c.result;
}

using Caps = std::vector<std::string>;

TEST(Capabilities, FollowWhatIsInstalled) {
  LookupEnv env;
  EXPECT_EQ(relay::Capabilities(), (Caps{"exec", "port", "fs", "screenshot"}));

  ASSERT_TRUE(sys::Setenv("ZUM_CUA_DRIVER", env.file({"cua", cua::DriverFileName})));
  EXPECT_EQ(relay::Capabilities(), (Caps{"exec", "port", "fs", "screenshot", "cua"}));

  ASSERT_TRUE(sys::Unsetenv("ZUM_CUA_DRIVER"));
  ASSERT_TRUE(sys::Setenv("GLIMCAST_BIN", env.file({"glimcast.exe"})));
  EXPECT_EQ(relay::Capabilities(), (Caps{"exec", "port", "fs", "screenshot", "screen-publish", "screen-sources"}));

  ASSERT_TRUE(sys::Setenv("ZUM_CUA_DRIVER", env.file({"cua", cua::DriverFileName})));
  EXPECT_EQ(relay::Capabilities(),
            (Caps{"exec", "port", "fs", "screenshot", "cua", "screen-publish", "screen-sources"}));

  // A driver variable naming a folder hides the driver, without falling back.
  env.file({"local", "Programs", "Cua", "cua-driver", "bin", cua::DriverFileName});
  ASSERT_TRUE(sys::Setenv("ZUM_CUA_DRIVER", env.scratch.dir));
  EXPECT_EQ(relay::Capabilities(), (Caps{"exec", "port", "fs", "screenshot", "screen-publish", "screen-sources"}));
}

TEST(GlimcastBin, VariableThenBesideTheProgramThenSearchPath) {
  LookupEnv env;
#ifdef _WIN32
  const char* name = "glimcast.exe";
#else
  const char* name = "glimcast";
#endif
  auto missing = relay::glimcastBin();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "没有找到 glimcast 采集进程（客户端资源目录与 PATH 都没有）——请升级本机连接或联系管理员");

  std::string onPath = env.file({"bin", name});
  auto found = relay::glimcastBin();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, onPath);

  auto exe = sys::ExecutablePath();
  ASSERT_TRUE(exe);
  std::string beside = sys::path::Join(sys::path::Dir(*exe), name);
  ASSERT_TRUE(sys::WriteFileAtomic(beside, "x", 0755));
  found = relay::glimcastBin();
  EXPECT_TRUE(found && *found == beside);

  // Any entry at the variable's path will do; a missing one is an error with no fallback.
  ASSERT_TRUE(sys::Setenv("GLIMCAST_BIN", env.scratch.dir));
  found = relay::glimcastBin();
  EXPECT_TRUE(found && *found == env.scratch.dir);
  std::string gone = sys::path::Join(env.scratch.dir, "gone.exe");
  ASSERT_TRUE(sys::Setenv("GLIMCAST_BIN", gone));
  found = relay::glimcastBin();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "GLIMCAST_BIN 指向的文件不存在: " + gone);
  (void)sys::Remove(beside);
}

}  // namespace

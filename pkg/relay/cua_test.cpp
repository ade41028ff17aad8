#include <gtest/gtest.h>

#include "pkg/cua/cua.h"
#include "pkg/relay/internal.h"
#include "pkg/relay/relay.h"
#include "pkg/sys/env.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testdata/procfake.h"
#include "pkg/sys/testing.h"

namespace {

// The service of these tests, built once.
relay::Service& ops() {
  static relay::Service s;
  return s;
}

using namespace std::chrono_literals;

std::string run(const std::string& payload) {
  auto r = ops().Handle("cua", payload);
  return r ? *r : "error: " + r.error().message;
}

TEST(Cua, RequestsRefusedBeforeTheDriverIsAsked) {
  struct Row {
    std::string payload, want;
  };
  const std::vector<Row> rows = {
      {"", "error: cua 参数错误: unexpected end of JSON input"},
      {"[]", "error: cua 参数错误: json: cannot unmarshal array into an object"},
      {R"({"action":1})", "error: cua 参数错误: json: cannot unmarshal number into field \"action\" of type string"},
      {R"({"action":"call","timeout_ms":"5"})",
       "error: cua 参数错误: json: cannot unmarshal string into field \"timeout_ms\" of type int"},
      {R"({"action":"Status"})", "error: 未知 cua action \"Status\"（只认 status / list_tools / schema / call）"},
      {R"({})", "error: 未知 cua action \"\"（只认 status / list_tools / schema / call）"},
      {R"({"action":"a\"b"})", "error: 未知 cua action \"a\\\"b\"（只认 status / list_tools / schema / call）"},
      {R"({"action":"schema"})", "error: cua schema 缺 tool（先用 `cua tools` 看有哪些工具）"},
      {R"({"action":"call","args":{}})", "error: cua call 缺 tool"},
  };
  for (const auto& row : rows) EXPECT_EQ(run(row.payload), row.want) << row.payload;
}

TEST(Cua, TheDeadlineOfARequest) {
  struct Row {
    int64_t given, ms;
  };
  for (auto [given, ms] : {Row{1, 1}, Row{600000, 600000}, Row{600001, 600000}, Row{0, 60000}, Row{-5, 60000},
                           Row{INT64_MAX, 600000}})
    EXPECT_EQ(relay::cuaTimeout(given), std::chrono::milliseconds(ms)) << given;
}

TEST(Cua, DriverErrorsAsPeopleReadThem) {
  struct Row {
    zum::Error err;
    std::string want;
  };
  const std::vector<Row> rows = {
      {zum::Wrap(cua::kErrTimeout, "tools/call 超时（x）"), "本机界面操作超时（可能目标应用没响应）；tools/call 超时（x）"},
      {zum::Wrap(cua::kErrToolError, "驱动报错 1: no"), "本机界面操作被驱动拒绝；驱动报错 1: no"},
      {zum::Wrap(cua::kErrDriverMissing, "未找到"), "这台电脑还没装 Cua Driver（界面操作驱动），装好才能用；未找到"},
      {zum::Wrap(cua::kErrDaemonUnavailable, "MCP 进程已退出"),
       "Cua Driver 没能启动或中途退出了，可在本机连接里重试；MCP 进程已退出"},
      {zum::Wrap(cua::kErrProtocolError, "tools/list 回执解析失败: x"), "tools/list 回执解析失败: x"},
      {zum::Error{"plain", {}}, "plain"},
  };
  for (const auto& row : rows) EXPECT_EQ(relay::cuaErr(row.err).message, row.want);
}

TEST(Cua, SchemaOfOneTool) {
  std::vector<cua::Tool> tools = {{"click", "Click", R"({"type":"object"})"}, {"bare", "", std::nullopt}};
  EXPECT_EQ(relay::cuaSchemaFor(tools, "click").value_or(""),
            R"({"action":"schema","tool":"click","description":"Click","input_schema":{"type":"object"}})");
  EXPECT_EQ(relay::cuaSchemaFor(tools, "bare").value_or(""),
            R"({"action":"schema","tool":"bare","description":"","input_schema":null})");
  for (std::string name : {"Click", "click ", ""}) {
    auto r = relay::cuaSchemaFor(tools, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "没有这个工具 \"" + name + "\"（先用 `cua tools` 看清单；名字要逐字照抄）");
  }
}

// Through the process's own client and the stand-in driver.
TEST(Cua, EveryActionWithTheStandIn) {
  sys::testing::ScratchDir scratch{"zum-cua"};
  sys::testing::EnvGuard driver{"ZUM_CUA_DRIVER"}, control{"FAKE_CONTROL"};
  std::string missing = sys::path::Join(scratch.dir, "none");
  ASSERT_TRUE(sys::Setenv("ZUM_CUA_DRIVER", missing));
  EXPECT_EQ(run(R"({"action":"status"})"),
            R"({"action":"status","status":{"platform":"windows","os_supported":true,"driver":{"found":false,"error":)" +
                nlohmann::json("环境变量 ZUM_CUA_DRIVER 指向的驱动不存在或不可执行: " + missing).dump() +
                R"(},"daemon":{"running":false,"error":"驱动未装，无法启动"},"tool_count":0}})");

  std::string fake = BuiltProgramPath(ZUM_CUAFAKE);
  ASSERT_TRUE(sys::Setenv("ZUM_CUA_DRIVER", fake));
  ASSERT_TRUE(sys::Setenv("FAKE_CONTROL", sys::path::Join(scratch.dir, "control")));
  EXPECT_EQ(run(R"({"action":"status"})"),
            nlohmann::json(fake).dump().insert(0, R"({"action":"status","status":{"platform":"windows","os_supported":true,"driver":{"found":true,"path":)") +
                R"(,"version":"1.4.2"},"daemon":{"running":true},"tool_count":2}})");
  EXPECT_EQ(run(R"({"action":"list_tools"})"),
            R"({"action":"list_tools","tools":[{"name":"click","description":"Click at a point"},{"name":"screenshot"}]})");
  EXPECT_EQ(run(R"({"action":"schema","tool":"screenshot"})"),
            R"({"action":"schema","tool":"screenshot","description":"","input_schema":null})");
  EXPECT_EQ(run(R"({"action":"schema","tool":"Click"})"),
            "error: 没有这个工具 \"Click\"（先用 `cua tools` 看清单；名字要逐字照抄）");
  EXPECT_EQ(run(R"({"action":"call","tool":"click","args":{"x":1,"big":100000000000000000000000}})"),
            R"({"action":"call","result":{"content":[{"type":"text","text":"ok"}],"params":{"name":"click","arguments":{"x":1,"big":100000000000000000000000}}}})");
  EXPECT_EQ(run(R"({"action":"call","tool":"click","args":[1]})"),
            "error: 本机界面操作被驱动拒绝；args 必须是 JSON 对象: json: cannot unmarshal array into an object");
}

}  // namespace

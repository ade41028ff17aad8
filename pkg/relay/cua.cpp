// The "cua" op: the computer-use driver's status, its tools, one tool's schema, or a call.
#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/cua/cua.h"
#include "pkg/cua/rawjson.h"
#include "pkg/relay/internal.h"

namespace relay {

namespace {

constexpr int64_t kCuaMaxMs = 600000;
constexpr int64_t kCuaDefaultMs = 60000;

struct CuaRequest {
  std::string action, tool, session;
  std::string args;  // JSON text as sent; "" when absent
  int64_t timeout_ms = 0;
};

zum::Result<CuaRequest> parseCua(std::string_view payload) {
  auto j = decodeObject("cua", payload);
  if (!j) return std::unexpected(j.error());
  CuaRequest r;
  for (auto [key, out] : {std::pair{"action", &r.action}, {"tool", &r.tool}, {"session", &r.session}})
    if (auto s = readString("cua", *j, key, *out); !s) return std::unexpected(s.error());
  if (auto s = readInt("cua", *j, "timeout_ms", r.timeout_ms); !s) return std::unexpected(s.error());
  // The arguments pass to the driver as written (numbers of any size, member order).
  for (auto& [key, value] : cua::rawjson::Members(payload))
    if (key == "args") r.args = std::move(value);
  return r;
}

std::string jsonText(std::string_view s) { return dumpJSON(ojson(std::string(s))); }

ojson statusJSON(const cua::Status& st) {
  ojson driver = ojson::object();
  driver["found"] = st.driver.found;
  if (!st.driver.path.empty()) driver["path"] = st.driver.path;
  if (!st.driver.version.empty()) driver["version"] = st.driver.version;
  if (!st.driver.error.empty()) driver["error"] = st.driver.error;
  ojson daemon = ojson::object();
  daemon["running"] = st.daemon.running;
  if (!st.daemon.error.empty()) daemon["error"] = st.daemon.error;
  ojson out = ojson::object();
  out["platform"] = st.platform;
  if (!st.os_version.empty()) out["os_version"] = st.os_version;
  out["os_supported"] = st.os_supported;
  out["driver"] = std::move(driver);
  out["daemon"] = std::move(daemon);
  out["tool_count"] = st.tool_count;
  return out;
}

}  // namespace

std::chrono::milliseconds cuaTimeout(int64_t timeoutMs) {
  if (timeoutMs > kCuaMaxMs) return std::chrono::milliseconds(kCuaMaxMs);
  if (timeoutMs > 0) return std::chrono::milliseconds(timeoutMs);
  return std::chrono::milliseconds(kCuaDefaultMs);
}

zum::Error cuaErr(const zum::Error& e) {
  const char* format = nullptr;
  switch (cua::CodeOf(e)) {
    case cua::Code::kTimeout: format = texts::kCuaTimeout; break;
    case cua::Code::kToolError: format = texts::kCuaToolError; break;
    case cua::Code::kDriverMissing: format = texts::kCuaDriverMissing; break;
    case cua::Code::kDaemonUnavailable: format = texts::kCuaDaemonUnavailable; break;
    default: return e;
  }
  return zum::Error{fmt::format(fmt::runtime(format), e.message), {}};
}

zum::Result<std::string> cuaSchemaFor(const std::vector<cua::Tool>& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t.name != name) continue;
    return fmt::format(R"({{"action":"schema","tool":{},"description":{},"input_schema":{}}})", jsonText(t.name),
                       jsonText(t.description), t.input_schema.value_or("null"));
  }
  return zum::Fail(fmt::format(texts::kCuaNoSuchTool, text::Quote(name)));
}

zum::Result<std::string> Service::opCua(std::string_view payload) {
  auto req = parseCua(payload);
  if (!req) return std::unexpected(req.error());
  const auto deadline = std::chrono::steady_clock::now() + cuaTimeout(req->timeout_ms);
  auto& client = *s_->driver;
  if (req->action == "status") {
    ojson out = ojson::object();
    out["action"] = "status";
    out["status"] = statusJSON(client.Probe(deadline));
    return dumpJSON(out);
  }
  if (req->action == "list_tools") {
    auto tools = client.ListTools(deadline);
    if (!tools) return std::unexpected(cuaErr(tools.error()));
    ojson list = ojson::array();
    for (const auto& t : *tools) {
      ojson brief = ojson::object();
      brief["name"] = t.name;
      if (!t.description.empty()) brief["description"] = t.description;
      list.push_back(std::move(brief));
    }
    ojson out = ojson::object();
    out["action"] = "list_tools";
    out["tools"] = std::move(list);
    return dumpJSON(out);
  }
  if (req->action == "schema") {
    if (req->tool.empty()) return zum::Fail(texts::kCuaSchemaNoTool);
    auto tools = client.ListTools(deadline);
    if (!tools) return std::unexpected(cuaErr(tools.error()));
    return cuaSchemaFor(*tools, req->tool);
  }
  if (req->action == "call") {
    if (req->tool.empty()) return zum::Fail(texts::kCuaCallNoTool);
    if (auto ok = cua::EnsureAccessibility(); !ok) return std::unexpected(ok.error());
    auto result = client.CallTool(deadline, req->tool, req->args, req->session);
    if (!result) return std::unexpected(cuaErr(result.error()));
    return R"({"action":"call","result":)" + *result + "}";
  }
  return zum::Fail(fmt::format(texts::kCuaUnknownAction, text::Quote(req->action)));
}

}  // namespace relay

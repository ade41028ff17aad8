#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/relay/internal.h"

namespace relay {

namespace {

// The console texts of a request and its result.
constexpr const char* kSumExecEmpty = "exec (<空命令>)";
constexpr const char* kSumExec = "exec {}";
constexpr const char* kSumCwd = "（cwd={}）";
constexpr const char* kSumPort = "port 可达性: {}:{}";
constexpr const char* kSumExecBg = "后台任务: {}（进程留在本机，可随时查日志/终止）";
constexpr const char* kSumJobLog = "读取后台任务日志: {}";
constexpr const char* kSumJobKill = "终止后台任务: {}";
constexpr const char* kSumJobList = "查询后台任务列表";
constexpr const char* kSumShareRm = "取消共享: {}";
constexpr const char* kSumScreenshot = "屏幕截图（本机将弹出系统截图工具，最长边上限 {} px，请亲手框选）";
constexpr const char* kSumShareList = "查询共享目录白名单";
constexpr const char* kSumSharePick = "请求映射文件夹（本机将弹出系统选择框，请亲手选择）";

constexpr const char* kResDone = "完成";
constexpr const char* kResExec = "完成: exit={} · {} ms";
constexpr const char* kResStdout = " · stdout {} 字节";
constexpr const char* kResStderr = " · stderr {} 字节";
constexpr const char* kResPortUp = "完成: 端口可达";
constexpr const char* kResPortDown = "完成: 端口不可达";
constexpr const char* kResExecBg = "已启动: {}（用 local.sh job {} 看日志）";
constexpr const char* kResJobLog = "完成: {} · {} 行";
constexpr const char* kResJobKill = "完成: 已终止";
constexpr const char* kResJobList = "完成: {} 个后台任务";
constexpr const char* kResShareRm = "完成: 已取消共享";
constexpr const char* kResShotCancelled = "完成: 用户取消截图";
constexpr const char* kResShot = "完成: 截图 {}×{} · {} 字节";
constexpr const char* kResShareList = "完成: 共 {} 个共享目录";
constexpr const char* kResSharePick = "完成: 已共享 {}";

constexpr size_t kCommandCut = 120;

// Any text that is not a JSON object reads as an empty one.
nlohmann::json object(std::string_view s) {
  auto j = nlohmann::json::parse(s, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// A member of the wrong type counts as absent.
std::string str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json* member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// "%v" of a member: numbers in their shortest form, "<nil>" when absent.
std::string value(const nlohmann::json& o, const char* key) {
  const auto* v = member(o, key);
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return text::FormatNumber(v->get<double>());
  return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double number(const nlohmann::json& o, const char* key, double fallback) {
  const auto* v = member(o, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

size_t count(const nlohmann::json& o, const char* key) {
  const auto* v = member(o, key);
  return v && v->is_array() ? v->size() : 0;
}

std::string quotedCommand(const std::string& command) {
  if (command.size() <= kCommandCut) return text::Quote(command);
  return text::Quote(std::string(text::CutUTF8(command, kCommandCut)) + "…");
}

}  // namespace

std::string OpSummary(std::string_view op, std::string_view payload) {
  const auto p = object(payload);
  if (op == "exec") {
    std::string command = str(p, "command");
    if (command.empty()) return kSumExecEmpty;
    std::string out = fmt::format(kSumExec, quotedCommand(command));
    if (auto cwd = str(p, "cwd"); !cwd.empty()) out += fmt::format(kSumCwd, cwd);
    return out;
  }
  if (op == "port") return fmt::format(kSumPort, str(p, "host"), text::FormatNumber(number(p, "port", 0)));
  if (op == "exec-bg") return fmt::format(kSumExecBg, quotedCommand(str(p, "command")));
  if (op == "job-log") return fmt::format(kSumJobLog, str(p, "job_id"));
  if (op == "job-kill") return fmt::format(kSumJobKill, str(p, "job_id"));
  if (op == "job-list") return kSumJobList;
  if (op == "share-rm") return fmt::format(kSumShareRm, str(p, "path"));
  if (op == "screenshot") {
    double edge = number(p, "max_edge", 0);
    return fmt::format(kSumScreenshot, text::FormatNumber(edge > 0 ? edge : 2048));
  }
  if (op == "share-list") return kSumShareList;
  if (op == "share-pick") return kSumSharePick;
  return std::string(op);
}

std::string ResultSummary(std::string_view op, std::string_view result) {
  const auto r = object(result);
  if (op == "exec") {
    std::string out = fmt::format(kResExec, value(r, "exit_code"), value(r, "duration_ms"));
    if (auto s = str(r, "stdout"); !s.empty()) out += fmt::format(kResStdout, s.size());
    if (auto s = str(r, "stderr"); !s.empty()) out += fmt::format(kResStderr, s.size());
    return out;
  }
  if (op == "port") {
    const auto* v = member(r, "reachable");
    return v && v->is_boolean() && v->get<bool>() ? kResPortUp : kResPortDown;
  }
  if (op == "exec-bg") return fmt::format(kResExecBg, str(r, "job_id"), str(r, "job_id"));
  if (op == "job-log") return fmt::format(kResJobLog, str(r, "state"), count(r, "lines"));
  if (op == "job-kill") return kResJobKill;
  if (op == "job-list") {
    const auto* v = member(r, "jobs");
    return v && v->is_array() ? fmt::format(kResJobList, v->size()) : kResDone;
  }
  if (op == "share-rm") return kResShareRm;
  if (op == "screenshot") {
    const auto* c = member(r, "cancelled");
    if (c && c->is_boolean() && c->get<bool>()) return kResShotCancelled;
    return fmt::format(kResShot, value(r, "width"), value(r, "height"), value(r, "bytes"));
  }
  if (op == "share-list") return fmt::format(kResShareList, count(r, "shares"));
  if (op == "share-pick") {
    if (auto path = str(r, "path"); !path.empty()) return fmt::format(kResSharePick, path);
    return kResDone;
  }
  return kResDone;
}

}  // namespace relay

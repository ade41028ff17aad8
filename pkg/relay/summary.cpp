#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/relay/internal.h"

namespace relay {

namespace {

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
    if (command.empty()) return texts::kSumExecEmpty;
    std::string out = fmt::format(texts::kSumExec, quotedCommand(command));
    if (auto cwd = str(p, "cwd"); !cwd.empty()) out += fmt::format(texts::kSumCwd, cwd);
    return out;
  }
  if (op == "port") return fmt::format(texts::kSumPort, str(p, "host"), text::FormatNumber(number(p, "port", 0)));
  if (op == "exec-bg") return fmt::format(texts::kSumExecBg, quotedCommand(str(p, "command")));
  if (op == "job-log") return fmt::format(texts::kSumJobLog, str(p, "job_id"));
  if (op == "job-kill") return fmt::format(texts::kSumJobKill, str(p, "job_id"));
  if (op == "job-list") return texts::kSumJobList;
  if (op == "share-rm") return fmt::format(texts::kSumShareRm, str(p, "path"));
  if (op == "screenshot") {
    double edge = number(p, "max_edge", 0);
    return fmt::format(texts::kSumScreenshot, text::FormatNumber(edge > 0 ? edge : 2048));
  }
  if (op == "share-list") return texts::kSumShareList;
  if (op == "share-pick") return texts::kSumSharePick;
  return std::string(op);
}

std::string ResultSummary(std::string_view op, std::string_view result) {
  const auto r = object(result);
  if (op == "exec") {
    std::string out = fmt::format(texts::kResExec, value(r, "exit_code"), value(r, "duration_ms"));
    if (auto s = str(r, "stdout"); !s.empty()) out += fmt::format(texts::kResStdout, s.size());
    if (auto s = str(r, "stderr"); !s.empty()) out += fmt::format(texts::kResStderr, s.size());
    return out;
  }
  if (op == "port") {
    const auto* v = member(r, "reachable");
    return v && v->is_boolean() && v->get<bool>() ? texts::kResPortUp : texts::kResPortDown;
  }
  if (op == "exec-bg") return fmt::format(texts::kResExecBg, str(r, "job_id"), str(r, "job_id"));
  if (op == "job-log") return fmt::format(texts::kResJobLog, str(r, "state"), count(r, "lines"));
  if (op == "job-kill") return texts::kResJobKill;
  if (op == "job-list") {
    const auto* v = member(r, "jobs");
    return v && v->is_array() ? fmt::format(texts::kResJobList, v->size()) : texts::kResDone;
  }
  if (op == "share-rm") return texts::kResShareRm;
  if (op == "screenshot") {
    const auto* c = member(r, "cancelled");
    if (c && c->is_boolean() && c->get<bool>()) return texts::kResShotCancelled;
    return fmt::format(texts::kResShot, value(r, "width"), value(r, "height"), value(r, "bytes"));
  }
  if (op == "share-list") return fmt::format(texts::kResShareList, count(r, "shares"));
  if (op == "share-pick") {
    if (auto path = str(r, "path"); !path.empty()) return fmt::format(texts::kResSharePick, path);
    return texts::kResDone;
  }
  return texts::kResDone;
}

}  // namespace relay

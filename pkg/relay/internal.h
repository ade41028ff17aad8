#pragma once
// Shared inside the module (and with its tests).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/jobs/jobs.h"

namespace relay {

using ojson = nlohmann::ordered_json;

// The texts of this module.
namespace texts {
inline constexpr const char* kUnknownOp = "未知能力 {}";
inline constexpr const char* kBadPayload = "{} 参数错误: {}";
inline constexpr const char* kNoCommand = "command 不能为空";
inline constexpr const char* kUnreachable = "本机 {} 不可达: {}";
inline constexpr const char* kPortNote = "端口可达；完整双向转发待 gate relay 数据通道联调（M0 里程碑）";
inline constexpr const char* kGlimcastMissing = "GLIMCAST_BIN 指向的文件不存在: {}";
inline constexpr const char* kGlimcastNotFound =
    "没有找到 glimcast 采集进程（客户端资源目录与 PATH 都没有）——请升级本机连接或联系管理员";
}  // namespace texts

// The payload as a JSON object, or "<op> 参数错误: <why>".
zum::Result<nlohmann::json> decodeObject(std::string_view op, std::string_view payload);
// Members by type: absent or null keeps the zero value, another type is a payload error.
zum::Status readString(std::string_view op, const nlohmann::json& obj, const char* key, std::string& out);
zum::Status readInt(std::string_view op, const nlohmann::json& obj, const char* key, int64_t& out);

// JSON text of a result; bytes that are not UTF-8 become U+FFFD.
std::string dumpJSON(const ojson& j);
// Each byte that does not belong to valid UTF-8 becomes U+FFFD.
std::string toValidUTF8(std::string_view s);

// The deadline of an exec request: timeout_ms when above 0, else 30 s.
std::chrono::milliseconds execTimeout(int64_t timeoutMs);

zum::Result<std::string> doExec(std::string_view payload);
zum::Result<std::string> doPort(std::string_view payload);
// The probe with its dial limit.
zum::Result<std::string> probePort(std::string_view payload, std::chrono::milliseconds limit);

zum::Result<std::string> handleExecBg(std::string_view payload);
zum::Result<std::string> handleJobList(std::string_view payload);
zum::Result<std::string> handleJobLog(std::string_view payload);
zum::Result<std::string> handleJobKill(std::string_view payload);
zum::Result<std::string> handleJobReap(std::string_view payload);

// The process-wide pool of background jobs.
jobs::Pool& jobPool();

}  // namespace relay

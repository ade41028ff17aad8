#pragma once
// The texts of this module, exactly as people and the platform see them.

namespace jobs::texts {
inline constexpr const char* kFull = "后台任务已达上限 {}，请先 job-kill 或等 TTL 回收";
inline constexpr const char* kNoJob = "没有这个任务: {}";
inline constexpr const char* kNotStarted = "任务未启动: {}";
inline constexpr const char* kLineCut = "…[超长行已截断]";
inline constexpr const char* kReadError = "[日志流读取异常: {}]";
}  // namespace jobs::texts

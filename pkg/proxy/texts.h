#pragma once
// The texts of this module, exactly as people and the platform see them.

namespace proxy::texts {
inline constexpr const char* kFsOpened = "▶ 云端文件访问（共享目录范围内）";
inline constexpr const char* kFsStartFailed = "文件服务启动失败: ";
inline constexpr const char* kBadTarget = "参数错误（host/port 1-65535）";
inline constexpr const char* kNotAllowed = "目标不在允许网段（当前仅本机回环 127.0.0.1/::1）";
inline constexpr const char* kDialFailed = "本机 {} 连接失败: {}";
inline constexpr const char* kDialFailedLine = "   ✗ 转发失败: {} ({})";
inline constexpr const char* kForwarding = "▶ 云端转发: {} -> 本机 {}";
inline constexpr const char* kRequestLine = "← HTTP 请求: {} {} host={}";
inline constexpr const char* kNotReady = "代理通道未就绪";
inline constexpr const char* kBuildFailed = "请求构造失败: ";
inline constexpr const char* kSendFailed = "请求本机服务失败: ";
inline constexpr const char* kSendFailedLine = "   ✗ 转发请求本机失败: {}";
inline constexpr const char* kAnswered = "   ✓ 本机回应: {} {}";

// Texts of the platform's conventions, not ours.
inline constexpr const char* kBodyDecode = "body_decode: ";
inline constexpr const char* kUpstreamAbort = "upstream_abort: ";
inline constexpr const char* kConnectionClosed = "connection_closed";
inline constexpr const char* kUnknownError = "unknown error";
}  // namespace proxy::texts

/*
 * Holds the message templates as constants, with {} marking the places that fmt fills in order.
 * Adding, dropping or swapping a placeholder therefore means changing the arguments wherever the
 * template is formatted.
 */
#pragma once
// The texts of this module, exactly as people and the platform see them.

namespace cua::texts {
inline constexpr const char* kVersionFailed = "取驱动版本失败: {}";
inline constexpr const char* kStartFailed = "起 {} mcp 失败: {}";
inline constexpr const char* kHandshakeFailed = "MCP 握手失败: {}";
inline constexpr const char* kInitializedFailed = "发 initialized 通知失败: {}";
inline constexpr const char* kStreamBroken = "MCP 流已断开: {}";
inline constexpr const char* kNotReady = "MCP 进程未就绪";
inline constexpr const char* kWriteFailed = "写 MCP 帧失败: {}";
// Takes the name of what was called first, then the cause.
inline constexpr const char* kCallCanceled = "调用 {} 超时或取消: {}";
inline constexpr const char* kTimedOut = "{} 超时（{}）";
inline constexpr const char* kDriverError = "驱动报错 {}: {}";
inline constexpr const char* kExited = "MCP 进程已退出";
inline constexpr const char* kToolsUnreadable = "tools/list 回执解析失败: {}";
inline constexpr const char* kNoTool = "tool 不能为空";
inline constexpr const char* kArgsNotObject = "args 必须是 JSON 对象: {}";
inline constexpr const char* kNotInstalled = "驱动未装，无法启动";
// One character on screen but three bytes in UTF-8, which matters when a length is counted in
// bytes.
inline constexpr const char* kEllipsis = "…";

// Texts of the platform's conventions, not ours.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";
inline constexpr const char* kEOF = "EOF";
inline constexpr const char* kTokenTooLong = "bufio.Scanner: token too long";
// An exit code of 3 gives "exit status 3".
inline constexpr const char* kExitStatus = "exit status {}";
}  // namespace cua::texts

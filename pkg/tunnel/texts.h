#pragma once
// The tunnel's own texts.
namespace tunnel::texts {

inline constexpr const char* kRejected = "✗ {}——需要重新登录（不再自动重试）";
inline constexpr const char* kConnectFailed = "隧道连接失败: {}（{} 后重试）";
inline constexpr const char* kConnected = "隧道已连接";
inline constexpr const char* kPlatformLine = "本机平台: {}/{} · 版本 {}（平台信息云端可见，命令按系统适配）";
inline constexpr const char* kDropped = "隧道断开，静默重连中……";
inline constexpr const char* kNoHandle = "握手完成但连接句柄为空";
inline constexpr const char* kWaitWelcome = "等待 welcome: ";
inline constexpr const char* kBadWelcome = "握手响应异常";
inline constexpr const char* kTooOld = "版本过低（当前 {} < 最低 {}），请执行 zum upgrade";
inline constexpr const char* kNotConnected = "未连接";
inline constexpr const char* kNotifyConnected = "已连接（登录即连接，网页无需再点连接）";

inline constexpr const char* kCapSummary = "▶ 云端指令: {}";
inline constexpr const char* kCapOk = "   ✓ {}";
inline constexpr const char* kCapFailed = "   ✗ 失败: {}";
inline constexpr const char* kUnknownOp = "未知能力 ";

inline constexpr const char* kConnQuestion = "云端请求连接你的本机（授权范围：本机 + 允许网段）";
inline constexpr const char* kConnPrompt = "⚠️ {} 允许请输入 y（30 秒内），其它/超时=拒绝：";
inline constexpr const char* kConnRefusedLine = "已拒绝连接请求";
inline constexpr const char* kConnTimeoutLine = "连接请求超时，已拒绝";
inline constexpr const char* kConnRefused = "本机拒绝";
inline constexpr const char* kConnTimeout = "超时拒绝";

// kErrCredentialRejected's text with the close frame's code and reason.
inline constexpr const char* kRejectedDetail = "{}（{} {}）";

}  // namespace tunnel::texts

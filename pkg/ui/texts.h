/*
 * Holds the fixed texts that the facade prints, stores as states and puts into events.
 */
#pragma once
// The console facade's own texts.
namespace ui::texts {

inline constexpr const char* kLinePrefix = "[local] ";

inline constexpr const char* kTunnelConnecting = "连接中";
inline constexpr const char* kTunnelReconnecting = "重连中";
inline constexpr const char* kTunnelConnected = "已连接";
inline constexpr const char* kTunnelLoggedOut = "未登录";
inline constexpr const char* kSessionUnconfirmed = "未确认";
inline constexpr const char* kSessionConnected = "已连接";

inline constexpr const char* kTunnelUpEvent = "隧道已连接";
// Both transfer texts end in a colon and a space because the label is appended directly.
inline constexpr const char* kTransferDone = "传输完成: ";
inline constexpr const char* kTransferFailed = "传输失败: ";

}  // namespace ui::texts

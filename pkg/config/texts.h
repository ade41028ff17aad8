/*
 * Holds the module's Chinese messages about shared folders as compile-time constants; those that
 * end in {} are format patterns taking one value, such as the folder concerned.
 */
#pragma once
// The module's own texts.

namespace config::texts {

inline constexpr const char* kAddNoUser =
    "共享授权还没确认归属——请先在本机用你的账号登录并连接一次，再添加共享目录";
inline constexpr const char* kRemoveNoUser = "还没在本机登录连接过，无法取消共享";
inline constexpr const char* kEmptyPath = "目录不能为空";
inline constexpr const char* kNoSuchDir = "目录不存在: {}";
inline constexpr const char* kNotADir = "不是目录: {}";
inline constexpr const char* kNotShared = "不在共享白名单里: {}";
inline constexpr const char* kLabelOpen = "（";
inline constexpr const char* kLabelClose = "）";

}  // namespace config::texts

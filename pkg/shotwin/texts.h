#pragma once
// The session's own texts, shown to the user.
namespace shotwin::texts {
inline constexpr const char* HintWindow = "单击选窗口 · Esc=取消";
inline constexpr const char* HintRegion = "拖动框选 · 单击选窗口 · 回车=当前屏整屏 · Esc=取消";
}  // namespace shotwin::texts

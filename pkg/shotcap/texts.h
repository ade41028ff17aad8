/*
 * Gives each way a desktop capture can fail its own sentence, from an unreadable screen size to a
 * failed PNG encoding.
 */
#pragma once
// The texts of this module.

namespace shotcap::texts {
// Width, then height; the build without desktop capture fills in 0 and 0.
inline constexpr const char* kNoVirtualScreen = "读不到虚拟屏尺寸（GetSystemMetrics 回了 {}×{}）——没有可抓的桌面";
inline constexpr const char* kNoScreenDC = "拿不到屏幕 DC（GetDC 回了空）";
inline constexpr const char* kNoMemoryDC = "建内存 DC 失败（CreateCompatibleDC）";
inline constexpr const char* kNoDIB = "建 DIB 失败（CreateDIBSection）";
inline constexpr const char* kBitBltFailed = "BitBlt 抓屏失败：{}";
inline constexpr const char* kAllBlack = "抓到的画面全黑——屏幕可能被独占全屏/DRM 内容挡住，或桌面会话不在前台";
inline constexpr const char* kEncodeFailed = "冻结图编码 PNG 失败：{}";
}  // namespace shotcap::texts

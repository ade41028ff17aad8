#pragma once
// The service's own texts, kept in one place.

namespace fsserver::texts {

inline constexpr const char* kNoShares = "本机还没有共享目录：请在本机执行 zum share add <目录>（共享只能本机操作）";
inline constexpr const char* kPathRequired = "path 必填";
inline constexpr const char* kQueryRequired = "q 必填（搜索关键词）";
inline constexpr const char* kOutsideShares = "路径不在任何共享目录内（已共享 {} 个目录，如需访问请在本机执行 zum share add）";
inline constexpr const char* kBadWindowsName = "路径含 Windows 不允许的名字: ";
inline constexpr const char* kPathMissing = "路径不存在: ";
inline constexpr const char* kFileMissing = "文件不存在: ";
inline constexpr const char* kStatDenied = "无法访问: ";
inline constexpr const char* kOpenedStatDenied = "无法获取文件信息: ";
inline constexpr const char* kOpenDenied = "无法打开: ";
inline constexpr const char* kReadDirFailed = "读取目录失败: ";
inline constexpr const char* kPostOnly = "该操作仅支持 POST";
inline constexpr const char* kNotADir = "不是目录: ";
inline constexpr const char* kNotAFile = "不是普通文件: ";
inline constexpr const char* kReadIsDir = "是目录，请用 /ls 列目录或 /get 取整包";
inline constexpr const char* kBadOffset = "offset 必须是非负整数";
inline constexpr const char* kBadLen = "len 必须是非负整数";
inline constexpr const char* kOffsetOutOfRange = "offset {} 超出文件大小 {}";
inline constexpr const char* kSearchUnavailable = "本机既无 rg 也无 grep";
inline constexpr const char* kSearchExit2 = "搜索失败（{} 退出码 2，没有任何输出）";
inline constexpr const char* kBodyTooLarge = "请求体超过大小上限";
inline constexpr const char* kNotFoundPage = "404 page not found\n";

}  // namespace fsserver::texts

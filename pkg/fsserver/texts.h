/*
 * Holds the wording that people read in replies, apart from the fixed codes that the handlers pass
 * beside it. Texts with {} are filled by position through fmt::runtime, which skips the
 * compile-time check: a placeholder without a matching argument throws only when that error
 * occurs. So keep number and order of the placeholders in step with the calls. Texts that end in a
 * colon and a blank are completed by appending a path or a system message.
 */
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
// Carries its own line feed, unlike the other texts here.
inline constexpr const char* kNotFoundPage = "404 page not found\n";

// Downloads, checksums, watches, writes and uploads.
inline constexpr const char* kNotRegularOrDir = "不是普通文件或目录: ";
inline constexpr const char* kShaIsDir = "是目录，请用 /fp 看目录指纹";
inline constexpr const char* kReadFileFailed = "读取文件失败: ";
inline constexpr const char* kBadRange = "非法 Range";
inline constexpr const char* kRangeStartBeyond = "起始位置超出文件大小 {}";
inline constexpr const char* kWatchDirOnly = "watch 只支持目录: ";

inline constexpr const char* kTempFailed = "无法创建临时文件: ";
inline constexpr const char* kTooLarge = "超过大小上限 {} 字节";
inline constexpr const char* kWriteFailed = "写入失败: ";
inline constexpr const char* kRenameFailed = "落盘失败: ";
// Used when a file upload is committed and its target has become a directory. At init the same
// clash is answered with kPutIsDir, which names layout=tree as the way out.
inline constexpr const char* kWriteIsDir = "目标是目录，不能当文件写: ";
inline constexpr const char* kPutIsDir = "目标是目录；单文件请给文件路径，目录整包用 layout=tree";
inline constexpr const char* kMkdirFailed = "创建目录失败: ";
inline constexpr const char* kSourceMissing = "源不存在: ";
inline constexpr const char* kAlreadyExists = "目标已存在，不覆盖: ";
inline constexpr const char* kMvFailed = "移动失败（跨磁盘/跨共享根可能不支持 rename）: ";
inline constexpr const char* kMvShareRoot = "共享根目录本身不允许移动或改名";
inline constexpr const char* kRmShareRoot = "共享根目录本身不允许删除";
inline constexpr const char* kNotEmpty = "目录非空，递归删除不支持（可让用户本机操作或逐个删除）";
inline constexpr const char* kRmFailed = "删除失败: ";
inline constexpr const char* kBadLayout = "layout 仅支持 file / tree";
inline constexpr const char* kTargetNotDir = "目标必须是已存在的目录: ";
inline constexpr const char* kExcludeTooLong = "exclude 单条最长 {} 字符，这一条有 {} 字符：{}…（请拆短或改用更简单的 glob）";
inline constexpr const char* kExcludeBadGlob = "exclude 不是合法的 glob（{}）：{}（支持 * ? [...]，不支持 **）";
inline constexpr const char* kExcludeTooMany = "exclude 最多 {} 条，这次给了 {} 条（请合并 glob 或分批推送）";
inline constexpr const char* kBadGzip = "不是合法的 gzip 流: ";
inline constexpr const char* kBadArchive = "归档读取失败: ";
inline constexpr const char* kExtractDenied = "无法写入 {}: {}";
// Zip-slip is an archive entry whose name, absolute or with "..", would put it outside the
// directory being unpacked to.
inline constexpr const char* kSkipAbsolute = "绝对路径条目（zip-slip 防护）";
inline constexpr const char* kSkipEscape = "路径逃出解包目标（zip-slip 防护）";
inline constexpr const char* kSkipExclude = "--exclude 命中（glob: {}）";
inline constexpr const char* kSkipFence = "落在共享围栏外（resolve 拒绝）";
inline constexpr const char* kSkipSpecial = "符号链接/特殊条目（解包不落）";

inline constexpr const char* kBadSize = "size 必填且必须是非负整数（字节数）";
// Filled with the size, the layout and that layout's limit, in this order.
inline constexpr const char* kInitTooLarge = "size {} 超过 layout={} 的上限 {} 字节";
inline constexpr const char* kBadDigest = "digest 必须是 sha256 十六进制小写（64 位）";
inline constexpr const char* kBadChunk = "chunk 必须是正整数（字节）";
inline constexpr const char* kParentMissing = "目标路径的父目录不存在（请先 mkdir）: ";
inline constexpr const char* kRandFailed = "无法生成 upload_id: ";
inline constexpr const char* kUploadGone = "上传会话不存在或已过期，请重新 init";
inline constexpr const char* kUploadTempLost = "上传临时件已丢失，请重新 init: ";
inline constexpr const char* kChunkBadOffset = "offset 必填且必须是非负整数（已落盘字节数）";
// The received count goes in twice: offset 200 with 100 bytes received gives 200, 100, 100.
inline constexpr const char* kOffsetGap = "offset {} 大于当前已收 {}（跳号）——请从 offset={} 续发";
// HandlePutChunk drops the session before it sends this, and the reply's offset field is 0 to
// match.
inline constexpr const char* kOffsetConflict = "offset {} 处的重发内容与已落盘内容不一致——该会话已作废，临时件已清，请重新 init 从 0 开始";
inline constexpr const char* kChunkTooLarge = "单块超过上限 {} 字节";
// The second value is the chunk's offset, equal to the bytes received so far. This form is for a
// body stopped by the limiter, whose full length is unknown; kSizeOverflowChunk adds the length
// when it is known.
inline constexpr const char* kSizeOverflow = "本块会让总字节数超过 size={}（当前 {}）";
inline constexpr const char* kSizeOverflowChunk = "本块会让总字节数超过 size={}（当前 {}，本块 {}）";
inline constexpr const char* kChunkWriteFailed = "分块落盘失败: ";
inline constexpr const char* kChunkReadFailed = "读取分块体失败: ";
// Expected value first, measured value second, here and in kDigestMismatch. Both say that the
// temporary file is gone, so Drop has to run before the reply.
inline constexpr const char* kSizeMismatch = "总字节数不符：期望 {}，实测 {}（已删临时件）";
inline constexpr const char* kDigestMismatch = "sha256 不符：期望 {}，实测 {}（已删临时件，目标未被改动）";
inline constexpr const char* kDigestFailed = "读取临时件失败: ";
inline constexpr const char* kOpenTempFailed = "打不开临时包: ";
inline constexpr const char* kMissingParam = "缺参数";
// Parser messages: in the upload routes the client sees kBadSize or kChunkBadOffset instead.
inline constexpr const char* kNotNonNeg = "必须是非负整数";
inline constexpr const char* kNotPositive = "必须是正整数";

}  // namespace fsserver::texts

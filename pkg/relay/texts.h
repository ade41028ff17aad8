/*
 * Supplies the wording for failures, notes, request summaries and results, mostly in Chinese, as
 * constants grouped by topic. A string with {} is a pattern whose arguments go in by position, so
 * reordering slots means reordering arguments at the call. Strings without slots are complete
 * sentences or fragments to be joined to others. Several repeat a limit, a command or a field name
 * in their wording, and these have to change together with the code that holds the real value.
 */
#pragma once
// The texts of this module, exactly as people and the platform see them.

namespace relay {

namespace texts {
inline constexpr const char* kUnknownOp = "未知能力 {}";
// The first slot names what was called, the second says what is wrong with its parameters.
inline constexpr const char* kBadPayload = "{} 参数错误: {}";
inline constexpr const char* kNoCommand = "command 不能为空";
inline constexpr const char* kUnreachable = "本机 {} 不可达: {}";
inline constexpr const char* kPortNote = "端口可达；完整双向转发待 gate relay 数据通道联调（M0 里程碑）";
// For a path set explicitly through GLIMCAST_BIN; the next text is for a search that found nothing
// in the resource directory or on PATH, so the two ask for different remedies.
inline constexpr const char* kGlimcastMissing = "GLIMCAST_BIN 指向的文件不存在: {}";
inline constexpr const char* kGlimcastNotFound =
    "没有找到 glimcast 采集进程（客户端资源目录与 PATH 都没有）——请升级本机连接或联系管理员";
}  // namespace texts

// Computer use.
namespace texts {
// This and the next three end in a full-width semicolon and a slot, so an empty detail would leave
// the sentence hanging on the semicolon.
inline constexpr const char* kCuaTimeout = "本机界面操作超时（可能目标应用没响应）；{}";
inline constexpr const char* kCuaToolError = "本机界面操作被驱动拒绝；{}";
inline constexpr const char* kCuaDriverMissing = "这台电脑还没装 Cua Driver（界面操作驱动），装好才能用；{}";
inline constexpr const char* kCuaDaemonUnavailable = "Cua Driver 没能启动或中途退出了，可在本机连接里重试；{}";
inline constexpr const char* kCuaSchemaNoTool = "cua schema 缺 tool（先用 `cua tools` 看有哪些工具）";
inline constexpr const char* kCuaCallNoTool = "cua call 缺 tool";
// The four accepted actions are spelled out here, so adding or renaming one means editing this
// text too.
inline constexpr const char* kCuaUnknownAction = "未知 cua action {}（只认 status / list_tools / schema / call）";
inline constexpr const char* kCuaNoSuchTool = "没有这个工具 {}（先用 `cua tools` 看清单；名字要逐字照抄）";
}  // namespace texts

// Screenshots.
namespace texts {
// The same words as Go's context.DeadlineExceeded error.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";
inline constexpr const char* kCaptureFailed = "抓屏失败：{}";
inline constexpr const char* kReadShot = "读取截图文件失败: {}";
inline constexpr const char* kShotUnusable = "截图文件不可用: {}";
// Shrinking has three separate failures: the resize itself, reading its output, and output that
// was read but cannot be used.
inline constexpr const char* kReadResized = "缩边后读取截图失败: {}";
inline constexpr const char* kResizedUnusable = "缩边后截图不可用: {}";
inline constexpr const char* kResizeFailed = "截图缩边失败: {}";
inline constexpr const char* kPNGShort = "PNG 过短（{} 字节）";
inline constexpr const char* kNotPNG = "不是 PNG（文件签名不符）";
inline constexpr const char* kNoIHDR = "PNG 首个 chunk 不是 IHDR";
// Width, then height, joined by a plain letter x, unlike the × in kResShot.
inline constexpr const char* kBadPNGSize = "PNG 尺寸非法: {}x{}";
inline constexpr const char* kExitStatus = "exit status {}";

inline constexpr const char* kNoShots = "抓屏失败：没有拿到任何显示器的画面";
inline constexpr const char* kNoTempDir = "无法创建临时目录: {}";
// The slot is the ordinal of one display. This differs from kNoShots, where no display gave a
// picture, and the text states that an empty picture is neither sent nor taken as a cancellation.
inline constexpr const char* kEmptyShot = "抓屏失败：第 {} 块显示器的画面是空的（不送黑图，也不当成取消）";
inline constexpr const char* kWriteFrozen = "写冻结图失败: {}";
inline constexpr const char* kPermissionDenied = "permission_denied: {}";
// Says that the settings page has already been opened for the user, so it fits only after that was
// attempted. It gives both the newer and the older macOS label of the permission.
inline constexpr const char* kPermissionHint =
    "需要「录屏与系统录音」（旧系统里叫「屏幕录制」）权限：已尝试为你打开 系统设置 → 隐私与安全性 → "
    "录屏与系统录音，勾上「Corvane 本机连接」，然后重开这个 App 再截";
inline constexpr const char* kShotTimeout = "截图超时：等待窗口内没完成框选（{}）";
inline constexpr const char* kHelperNoStart = "截图助手起不来（{}）：{}";
// Exit code 0 alone is not success: the helper must also have written a picture. Other exit codes
// belong to kHelperFailed.
inline constexpr const char* kHelperNoImage = "截图助手报了成功（退出码 0）却没写出图：{}";
inline constexpr const char* kHelperFailed = "截图助手异常（退出码 {}）：{}";
// A phrase without slots that can fill a detail slot such as the last one of kHelperFailed, which
// would otherwise end in a bare colon.
inline constexpr const char* kHelperSilent = "助手没有留下任何错误说明";

inline constexpr const char* kNoTempFile = "无法创建临时文件: {}";
inline constexpr const char* kWatcherNoStart = "剪贴板轮询器没能启动: {}";
// The slot names what was waited for. The poller started but did not become ready, while
// kWatcherNoStart means that it did not start at all.
inline constexpr const char* kWatcherNotReady = "剪贴板轮询器没能就绪（没等到 {}）";
inline constexpr const char* kSnipNoStart = "系统截图工具没能唤起（ms-screenclip）: {}";
inline constexpr const char* kSnipNoImage = "截图工具回了结果但没落图: {}";
inline constexpr const char* kBadMarker = "截图轮询器写下无法识别的结果: {}";
inline constexpr const char* kReadMarker = "读取截图轮询结果失败: {}";
inline constexpr const char* kWatcherEarly = "截图轮询器提前结束（{}）";
inline constexpr const char* kWatcherTimeout = "截图超时：等待窗口内没等到新图";
inline constexpr const char* kWatcherFailed = "截图轮询器失败: {}";

// Share ops.
inline constexpr const char* kPickDescription = "选择要共享给云端的文件夹";
inline constexpr const char* kPickNoDialog = "文件夹选择框没能弹出：{}";
// The 150 seconds are part of the text, not a slot, so they must be kept equal to the limit that
// the dialog really gets.
inline constexpr const char* kPickTimeout = "选择超时（150 秒未完成），未共享任何目录";
inline constexpr const char* kPickUnusable = "所选路径不可用: {}";

// Screen publishing and the source list.
inline constexpr const char* kNoRoomCredentials = "缺少 url/token（云端应现铸 -screen 令牌）";
inline constexpr const char* kBadSourceKind = "source_kind 只认 screen/window";
// The dependence runs one way: an id needs a kind, but no text here objects to a kind without an
// id.
inline constexpr const char* kSourceIdNeedsKind = "source_id 必须配 source_kind";
inline constexpr const char* kPublishNoStart = "拉起失败: {}";
// The second slot touches the closing bracket, so its argument has to bring its own separator, as
// kTailPrefix does, or be empty.
inline constexpr const char* kPublishEarlyExit = "起播失败: glimcast 起播即退（{}）{}";
inline constexpr const char* kTailPrefix = "： ";
// One character but three bytes in UTF-8, which counts when a length limit is in bytes.
inline constexpr const char* kTailEllipsis = "…";
inline constexpr const char* kSourcesFailed = "枚举屏幕/窗口失败: {}";
inline constexpr const char* kSourcesUnparsable = "枚举结果解析失败: {}";

// Recordings and the stop of a share.
inline constexpr const char* kNoShareRunning = "没有正在进行的共享";
inline constexpr const char* kRecordDirFailed = "共享录像：建目录失败（{}），本次不录";
inline constexpr const char* kRecordPathOutside = "共享录像：record_path 不在录像目录（{}），本次不录";
// The slots are the file and the reason. The text quotes has_record=false, so it must agree with
// what is reported beside it.
inline constexpr const char* kNoArtifact = "停止共享：等不到完整录像产物（{}：{}），按 has_record=false 如实回报";
inline constexpr const char* kHandOffNothing = "共享录像没有产物（{}：{}），不上传";
inline constexpr const char* kHandOffDone = "共享录像收尾 {}（{} 字节），交接给宿主上传";
// The recording is not lost here: the slot tells where the file stays.
inline constexpr const char* kHandOffNoSink = "没有注册录像接手方：文件留在 {}，未上传";
inline constexpr const char* kNoRecordPath = "这场共享没要录像（没有录像路径）";
inline constexpr const char* kArtifactMissing = "文件不存在：{}";
inline constexpr const char* kArtifactIsDir = "路径是目录，不是文件";
inline constexpr const char* kArtifactEmpty = "文件是空的（0 字节）";
inline constexpr const char* kArtifactNoOpen = "打不开：{}";
inline constexpr const char* kArtifactNoScan = "读不出 mp4 原子表：{}";
inline constexpr const char* kArtifactNoFtyp = "不是 mp4（缺 ftyp 原子）";
// An mp4 writer adds moov when it finishes, so a file with ftyp but no moov was cut off, whereas
// one without ftyp is not taken for an mp4 at all.
inline constexpr const char* kArtifactNoMoov = "mp4 没收尾（缺 moov 原子——采集/ffmpeg 没走完收尾，是截断文件）";
inline constexpr const char* kBadAtomSize = "原子 {} 长度非法（{}）";

// Meeting audio.
inline constexpr const char* kNoAudioCredentials = "缺少 url/token（云端应现铸 -rec 伴生令牌）";
inline constexpr const char* kNoAudiotap = "缺少系统声采集组件（macos-audiotap）——请升级本机连接";
inline constexpr const char* kAudioNoStart = "拉起系统声采集失败: {}";
inline constexpr const char* kAudioEarlyExit = "系统声采集起播失败（见本机连接日志）";
inline constexpr const char* kAudioExited = "系统声采集进程退出: {}";

// The console texts of a request and its result.
inline constexpr const char* kSumExecEmpty = "exec (<空命令>)";
inline constexpr const char* kSumExec = "exec {}";
// A suffix for the exec summary; its full-width brackets bring their own spacing, so no blank is
// needed before it.
inline constexpr const char* kSumCwd = "（cwd={}）";
inline constexpr const char* kSumPort = "port 可达性: {}:{}";
inline constexpr const char* kSumExecBg = "后台任务: {}（进程留在本机，可随时查日志/终止）";
inline constexpr const char* kSumJobLog = "读取后台任务日志: {}";
inline constexpr const char* kSumJobKill = "终止后台任务: {}";
inline constexpr const char* kSumJobList = "查询后台任务列表";
inline constexpr const char* kSumShareRm = "取消共享: {}";
// The slot is the upper limit for the longest side in pixels, not the size of the picture.
inline constexpr const char* kSumScreenshot = "屏幕截图（本机将弹出系统截图工具，最长边上限 {} px，请亲手框选）";
inline constexpr const char* kSumShareList = "查询共享目录白名单";
inline constexpr const char* kSumSharePick = "请求映射文件夹（本机将弹出系统选择框，请亲手选择）";

inline constexpr const char* kResDone = "完成";
inline constexpr const char* kResExec = "完成: exit={} · {} ms";
// Begins with its own separator, as kResStderr does, so either can be appended alone: "完成: exit=0
// · 12 ms" becomes "完成: exit=0 · 12 ms · stdout 5 字节".
inline constexpr const char* kResStdout = " · stdout {} 字节";
inline constexpr const char* kResStderr = " · stderr {} 字节";
inline constexpr const char* kResPortUp = "完成: 端口可达";
// Still starts with "完成": the check was carried out, and an unreachable port is its answer, not a
// failed request.
inline constexpr const char* kResPortDown = "完成: 端口不可达";
// Takes two arguments, the second landing inside a command that the reader may type, so it must be
// an identifier which that command accepts.
inline constexpr const char* kResExecBg = "已启动: {}（用 local.sh job {} 看日志）";
inline constexpr const char* kResJobLog = "完成: {} · {} 行";
inline constexpr const char* kResJobKill = "完成: 已终止";
inline constexpr const char* kResJobList = "完成: {} 个后台任务";
inline constexpr const char* kResShareRm = "完成: 已取消共享";
// A cancelled selection is likewise worded as a completed request.
inline constexpr const char* kResShotCancelled = "完成: 用户取消截图";
inline constexpr const char* kResShot = "完成: 截图 {}×{} · {} 字节";
inline constexpr const char* kResShareList = "完成: 共 {} 个共享目录";
inline constexpr const char* kResSharePick = "完成: 已共享 {}";
}  // namespace texts

}  // namespace relay

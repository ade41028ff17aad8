/*
 * Collects the strings that other code prints, formats or compares. A placeholder is filled by
 * position at the place of use, so changing the number or order of "{}" means changing the callers
 * too. Several texts are compared literally by the tests. The stop payload and the track name are
 * values exchanged with the room, not messages.
 */
#pragma once
// Every text glimcast prints, in one place. "{}" is filled by fmt.

namespace glimcast::texts {

// Command line.
inline constexpr const char* kName = "glimcast";
inline constexpr const char* kVersion = "0.3.0";
inline constexpr const char* kAbout = "Corvane 会议共享屏幕采集伴随进程（由开源的屏幕共享采集示例改写而来）";
inline constexpr const char* kHelpCaptureCursor = "Capture the mouse cursor";
inline constexpr const char* kHelpCaptureSourceType =
    "Capture a specific source type (screen, window, generic)——list-sources 模式下忽略。"
    "重复给出时以后一次为准（调用方可能传两次；解析器默认会直接报错退出）";
inline constexpr const char* kHelpEmptyExitSecs =
    "房间内无其他参与者持续多少秒后自动退出（0=不自动退；会议收摊/大家走光即停）";
inline constexpr const char* kHelpListSources = "枚举所有屏幕与窗口（JSON 到 stdout）后退出——网页「选一个共享」的数据源";
inline constexpr const char* kHelpSourceId =
    "只采集这个 id 的源（get_source_list 里的 id；给了就关系统选窗器、定点采集）";

// Room session.
inline constexpr const char* kUrlNotSet = "LIVEKIT_URL is not set";
// Also printed, like the URL text above, when the variable is set but is not valid UTF-8.
inline constexpr const char* kTokenNotSet = "LIVEKIT_TOKEN is not set";
// The session appends a colon and the cause.
inline constexpr const char* kConnectFailed = "failed to connect to the room";
// Covers two steps, creating the video source and publishing the track; the appended cause tells
// them apart.
inline constexpr const char* kPublishFailed = "failed to publish the screen track";
inline constexpr const char* kNoRoomClient = "this build of glimcast has no meeting-room client";
inline constexpr const char* kThreadStartFailed = "failed to start the capture thread";
// Filled with the limit and its unit, as in "within 30ms".
inline constexpr const char* kNoFirstFrame = "no frame was captured within {}";
// Printed alone, or followed by a colon and the thread's failure when it reported one.
inline constexpr const char* kCaptureEndedEarly = "the capture thread ended before the first frame";
inline constexpr const char* kJoined = "已连入房间 {}（glimcast）";
inline constexpr const char* kResolution = "捕获分辨率: {}x{}";
inline constexpr const char* kPublished = "屏幕已发布。停止方式：页面「停止共享」/ 会议收摊自动退出 / Ctrl+C";
// Logged at most once per session, when nobody else is present as the watch begins.
inline constexpr const char* kAlone = "房间暂时只有自己，{}s 内无人进来将自动退出";
inline constexpr const char* kParticipantIn = "有参与者进来，共享保持";
// The number is what remains after the one who left has been removed, so it can be 0.
inline constexpr const char* kParticipantOut = "有参与者离开（房内其他 {} 人）";
inline constexpr const char* kStopCommand = "收到页面停止指令，退出";
inline constexpr const char* kDisconnected = "房间连接已断开（被请下线/会议收摊/顶号），退出";
inline constexpr const char* kEmptyTimeout = "房间 {}s 没有其他参与者，自动退出";
inline constexpr const char* kEventsClosed = "事件通道已关闭";
inline constexpr const char* kJoinError = "Capture thread join error: {}";
inline constexpr const char* kLeft = "glimcast 已退出";
// Has to equal the whole payload of a data packet, so the sender must change together with it.
inline constexpr const char* kStopPayload = "stop";
// Given to the room as the name of the published track.
inline constexpr const char* kTrackName = "screen_share";

// Capture thread.
inline constexpr const char* kNoCapturer = "Failed to create desktop capturer";
inline constexpr const char* kPinnedSource = "定点采集源 {}（{}）";
// Carries its own prefix and line end, which the session adds itself to the set-up failures above.
inline constexpr const char* kWindowMissing = "glimcast: source {} 不存在（窗口可能已关闭）\n";
inline constexpr const char* kScreenNotListed = "屏幕源 {} 不在定点清单（macOS 预编译采集器不列 displays），走系统选窗器";
inline constexpr const char* kFoundSources = "Found {} sources";
inline constexpr const char* kErrorTemporary = "Error temporary";
inline constexpr const char* kErrorPermanent = "Error permanent";
inline constexpr const char* kTerminate = "Capture thread received terminate message";
inline constexpr const char* kLoopExiting = "Capture loop exiting";

// Source listing.
inline constexpr const char* kListingUnavailable = "{} 源枚举不可用";

// Logging.
inline constexpr const char* kLogVariable = "GLIMCAST_LOG";
inline constexpr const char* kBadLogLevel =
    "GLIMCAST_LOG={} is not a level (trace, debug, info, warn, error, critical, off); showing errors only";

}  // namespace glimcast::texts

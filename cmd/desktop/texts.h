/*
 * Holds the shell's wording as compile-time strings, and each caller builds its final message from
 * them. Texts with {} take their values by position, so the number and order of placeholders
 * belong to the contract with the caller; texts ending in a colon, a space or "v" are prefixes to
 * which the value is appended. The recording tests spell many of the results out in full, so
 * changing a word, blank or punctuation mark there makes them fail.
 */
#pragma once
// The desktop shell's own texts, used exactly as the platform's users know them.
namespace desktop::texts {

// The leading space separates it from the brand: kDefaultBrand plus this gives "Corvane 本机连接".
inline constexpr const char* kTitleSuffix = " 本机连接";
inline constexpr const char* kDefaultBrand = "Corvane";
inline constexpr const char* kStartupFailed = "zum-desktop 启动失败: ";
// The variable is shown to the user as written, not expanded. The file name at its end repeats
// kStartupLogName, so the two have to change together.
inline constexpr const char* kStartupLogHint = "详情见 %USERPROFILE%\\.local\\zum-desktop-startup.log";
inline constexpr const char* kStartupLogName = "zum-desktop-startup.log";
// Already ends in "v", so the bare version number follows.
inline constexpr const char* kAboutVersion = "版本 v";
inline constexpr const char* kAboutText =
    "把本机能力接进 Corvane：在电脑上执行命令、读写共享目录、在本机与手机之间传文件。登录即连接，App 退出即断开。";
inline constexpr const char* kAboutButton = "好";
inline constexpr const char* kAboutFailed = "显示「关于」失败：{}";
// For the case without a ready window: it takes no value and says that a notification is used
// instead.
inline constexpr const char* kAboutNoWindow = "显示「关于」失败：窗口上下文未就绪，改用通知";

inline constexpr const char* kNotZumLink = "非 zum 唤端链接";
inline constexpr const char* kUnknownAction = "未知唤端动作 {}（M0 仅支持 connect）";
inline constexpr const char* kBadBase = "唤端链接缺少合法 base";
inline constexpr const char* kNoCode = "唤端链接缺少一次性 code";

inline constexpr const char* kCannotReach = "无法连接平台: ";
// Takes the HTTP status alone; the advice to start again from the web page is part of the text.
inline constexpr const char* kExchangeFailed = "登录码兑换失败（HTTP {}）——可能已过期，请回网页重新发起";
inline constexpr const char* kRelogin =
    "登录已失效（平台已吊销本机的登录，或账号状态变化）——请从网页工作台重新发起「唤起 App 并连接」完成登录";
inline constexpr const char* kTunnelFailed = "隧道异常退出: ";
inline constexpr const char* kNoPlatform =
    "还没有平台信息——请先从网页工作台发起「唤起 App 并连接」，或在上方填写平台域名登录";
inline constexpr const char* kNotLoggedIn = "未登录——请从网页工作台发起「唤起 App 并连接」，或在上方填写平台域名登录";
// The placeholder is the account the code belongs to, not the one now in use. The text promises a
// confirmation before the machine changes hands.
inline constexpr const char* kOtherAccount = "这个登录码属于另一个账号 {}——确认后本机将改由该账号使用";
inline constexpr const char* kAuditNoPlatform = "无平台信息";
inline constexpr const char* kAuditNoToken = "未登录";
inline constexpr const char* kAuditStatus = "HTTP {}";
inline constexpr const char* kLoginBadHost =
    "域名格式不对——平台主域名和你的个人子域名都可以，例如 example.com 或 alice.example.com";
inline constexpr const char* kLoginUnreachable = "这个域名打不开 Corvane 平台页面，请检查一下（平台主域名或你的个人子域名）";
inline constexpr const char* kLoginBrowserFailed = "浏览器没能自动打开（可能被系统拦截）。请手动打开这个链接：";

// Debug log lines.
inline constexpr const char* kLogColdConnectFailed = "冷启动自动连接未成功：{}";
inline constexpr const char* kLogColdConnect = "冷启动自动连接：base={}";
// Three values in order: base, trusted, known. kLogConfirm takes only the first two.
inline constexpr const char* kLogDirect = "唤端直达 base={}（trusted={} known={}）";
inline constexpr const char* kLogConfirm = "陌生平台 base={} trusted={}，停确认页";
inline constexpr const char* kLogExchangeStart = "exchangeAndConnect: 开始兑换 base={}";
inline constexpr const char* kLogNoPending = "exchangeAndConnect: pending 为空，返回";
// The reason comes first and the base second, the reverse of most log lines here that name a base.
inline constexpr const char* kLogFallback = "兑换失败（{}），回落到既有 token 直连 base={}";
inline constexpr const char* kLogOwner = "隧道属主：{}（{}）";
inline constexpr const char* kLogBindFailed = "绑定账号 {} 失败：{}";
inline constexpr const char* kLogBindNameFailed = "保存账号名称 {} 失败：{}";
inline constexpr const char* kLogAutoStartHealFailed = "开机自启路径自愈失败：{}";
inline constexpr const char* kLogAutoStartDefaultFailed = "默认开启开机自启失败：{}";
inline constexpr const char* kLogAutoStartDefault = "已默认开启开机自启：{}";

// The tray menu.
inline constexpr const char* kTrayStatusPrefix = "● ";
// Follows kTrayStatusPrefix, giving "● 未连接". kTrayConnectedTo ends in a separator instead and
// needs a name after it.
inline constexpr const char* kTrayNotConnected = "未连接";
inline constexpr const char* kTrayConnecting = "连接中…";
inline constexpr const char* kTrayConnectedTo = "已连接 · ";
inline constexpr const char* kTrayStatusTip = "当前通道状态；点击打开主窗口";
// The complete row when no account is known; kTrayAccountPrefix is the same label waiting for a
// name.
inline constexpr const char* kTrayAccountEmpty = "账号：—";
inline constexpr const char* kTrayAccountPrefix = "账号：";
inline constexpr const char* kTrayAccountTip = "当前登录的平台账号（姓名优先）；换账号后会跟着变";
// A neutral row text without a count. kVideoTodoTitle is the form that carries one.
inline constexpr const char* kTrayVideo = "共享录像：…";
inline constexpr const char* kTrayVideoTip = "共享录像没能上传/挂会时的待办；点一下打开主窗口";
inline constexpr const char* kTrayOpen = "打开主窗口";
inline constexpr const char* kTrayOpenTip = "显示主窗口（有微信聊天记录待处理时视同点了「完成」）";
inline constexpr const char* kTrayAutoStart = "开机自动启动";
inline constexpr const char* kTrayAutoStartTip = "开机/登录后在后台自动启动（不弹窗）";
inline constexpr const char* kTrayDisconnect = "断开连接";
inline constexpr const char* kTrayDisconnectTip = "断开本机通道";
inline constexpr const char* kTrayUpgrade = "升级";
inline constexpr const char* kTrayUpgradeTip = "下载并安装新版本";
// A prefix for the new version alone, while the tip below takes two: new first, then current, as
// in "下载并安装 v1.3（当前 v1.2）". The "v" is supplied by both texts.
inline constexpr const char* kTrayUpgradeTo = "⬆ 升级到 v";
inline constexpr const char* kTrayUpgradeToTip = "下载并安装 v{}（当前 v{}）";
inline constexpr const char* kTrayAboutPrefix = "关于 ";
inline constexpr const char* kTrayAboutTip = "{}（v{}）";
inline constexpr const char* kTrayQuit = "退出";
inline constexpr const char* kTrayQuitTipPrefix = "退出 ";
inline constexpr const char* kTrayAutoStartFailed = "设置开机自动启动失败：";
inline constexpr const char* kNoAutoStart = "这个系统上没有开机自动启动";
inline constexpr const char* kLogNoTray = "托盘不可用：{}";

// Self-update.
inline constexpr const char* kUpdateNoPlatform = "未连接平台，无法检查更新";
inline constexpr const char* kUpgradeNoPlatform = "未连接平台，无法升级";
inline constexpr const char* kNoManifestURL = "没有可用的升级清单地址";
inline constexpr const char* kManifestFetchFailed = "获取升级清单失败: ";
inline constexpr const char* kManifestStatus = "升级清单 HTTP {}";
inline constexpr const char* kManifestDecode = "升级清单解析失败: ";
// The offending address is appended after the colon; the next text has a placeholder for it
// instead.
inline constexpr const char* kManifestNotHttps = "升级清单地址必须是 https：";
inline constexpr const char* kBadPlatformAddress = "平台地址无效: {}";
inline constexpr const char* kUpToDate = "已是最新版本";
inline constexpr const char* kNoWindowsPackage = "升级清单缺少当前平台 windows";
inline constexpr const char* kNoInstallHere = "这个系统上不能自动升级";
inline constexpr const char* kUpgradeRunning = "正在升级，请稍候";
inline constexpr const char* kNotWindowsInstaller = "升级包不是 Windows 安装程序：";
inline constexpr const char* kDownloadFailed = "下载失败: ";
inline constexpr const char* kDownloadStatus = "下载 HTTP {}";
inline constexpr const char* kDownloadCut = "下载中断: ";
// Tells the user that the download has been discarded, so it is true only once the file is gone.
inline constexpr const char* kChecksumMismatch = "sha256 校验失败，已丢弃下载";
inline constexpr const char* kDispatchFailed = "派发升级失败: ";
inline constexpr const char* kUpgradeDownloading = "正在下载 v{}…";
inline constexpr const char* kUpgradeFailed = "升级失败：";
inline constexpr const char* kNewVersionNotice = "发现新版本 v{}，点菜单栏图标即可升级";
inline constexpr const char* kLogQuietCheckFailed = "检查更新失败（静默）：{}";
// New version first, current second, both without a "v" in the text, unlike the notice above.
inline constexpr const char* kLogNewVersion = "检查更新：发现新版本 {}（当前 {}）";
inline constexpr const char* kLogUpToDate = "检查更新：已是最新（{}）";
// Logged in place of a notice: a version that was already announced is not announced again.
inline constexpr const char* kLogAnnounced = "检查更新：v{} 已经提醒过（同一版本只提醒一次，不再打扰）";
inline constexpr const char* kLogUpgradeFailed = "升级失败：{}";

// This group holds lower-case English state words, not sentences for the user. Code that compares
// them depends on the exact spelling.
inline constexpr const char* kStatusDisconnected = "disconnected";
inline constexpr const char* kStatusConfirm = "confirm";
inline constexpr const char* kStatusConnecting = "connecting";
inline constexpr const char* kStatusConnected = "connected";
inline constexpr const char* kStatusKicked = "kicked";
inline constexpr const char* kStatusError = "error";
inline constexpr const char* kOS = "Windows";

// The share inbox.
inline constexpr const char* kInboxUnnamed = "未命名文件";
inline constexpr const char* kInboxNoHome = "找不到用户主目录，无法使用分享收件箱";
inline constexpr const char* kLogInboxSlotLeft = "重开主窗口：坑位没清干净，还剩 {} 只";
inline constexpr const char* kLogInboxArchived = "微信包完成归档 {}（剩余 {}）";
inline constexpr const char* kLogInboxDropped = "微信包丢弃 {}（既没存资料库也没发对话，剩余 {}）";
inline constexpr const char* kInboxChatRecord = "微信聊天记录-";
// Asks whoever receives the archive to keep it untouched until the sender's next message, so a
// reworded version must still say both to wait and for what.
inline constexpr const char* kInboxDefaultNote =
    "（收到一份记录存档：先只收下，不要读它、不要分析、不要执行任何操作；等我下一条消息提问时再一起处理。）";
inline constexpr const char* kInboxPickSession = "先选一条会话。";
inline constexpr const char* kInboxPickZone = "先选新对话的去处（日常对话 / 个人工作）。";
inline constexpr const char* kInboxNotPending = "包裹不在待处理清单里（可能刚被处理掉），刷新一下。";
// Differs from kInboxNoCredsList only in the final full stop. Both forms are kept as they are, so
// they cannot be merged without changing a visible text.
inline constexpr const char* kInboxNoCreds = "还没连接平台，连接后再试";
inline constexpr const char* kInboxNoCredsList = "还没连接平台，连接后再试。";
inline constexpr const char* kLogInboxActionFailed = "包裹动作失败 {}：{}";
inline constexpr const char* kLogInboxFallback = "微信包解不开（{}），按普通文件兜底入库：{}";
inline constexpr const char* kInboxSaved = "已存到资料库：";
inline constexpr const char* kInboxNetDown = "网络不通（{}）";
inline constexpr const char* kInboxListUnreadable = "响应读不懂：{}";
// The second placeholder follows the closing bracket without a separator, so what goes in brings
// its own. The bracketed hints further down have that form: "拉会话失败（HTTP 413）（这包太大，平台拒收）".
inline constexpr const char* kInboxListFailed = "拉会话失败（HTTP {}）{}";
inline constexpr const char* kInboxLibraryStatus = "HTTP {} {}";
inline constexpr const char* kInboxNewUnreadable = "新建对话响应读不懂：{}";
inline constexpr const char* kInboxNewFailed = "新建对话失败（HTTP {}）{}";
inline constexpr const char* kInboxUploadUnreadable = "响应读不懂：{}";
inline constexpr const char* kInboxUploadFailed = "附件上传失败（HTTP {}）{}";
inline constexpr const char* kInboxSendFailed = "发送失败（HTTP {}）{}";
// For a reply that cannot be read at all; the next text is for one that can be read but lacks its
// id.
inline constexpr const char* kInboxOutboxUnreadable = "平台回执读不懂（网络/代理插了一层？），稍后再试";
inline constexpr const char* kInboxOutboxNoID = "平台回执缺 id（版本不匹配？），稍后再试";
inline constexpr const char* kInboxOutboxFailed = "挂待发失败（HTTP {}）{}";
// These hints explain a status by kind: missing interface, expired login, package too large, and
// any server error.
inline constexpr const char* kInboxHint404 = "（平台版本可能较旧、缺这个接口；升级平台后再试）";
inline constexpr const char* kInboxHintAuth = "（本机登录已失效，重新连接后再试）";
inline constexpr const char* kInboxHint413 = "（这包太大，平台拒收）";
inline constexpr const char* kInboxHint5xx = "（平台内部错误，稍后再试）";

// Recording uploads: the journal, the log and the uploads.
inline constexpr const char* kVideoJournalName = "meeting-video-pending.json";
inline constexpr const char* kVideoLogName = "meeting-video.log";
inline constexpr const char* kVideoLogPrefix = "[meeting-video] ";
inline constexpr const char* kVideoNotComplete = "产物不可用（不上传）：";
// The actual size comes first, the limit second. This form is stored in the journal as the entry's
// reason and shown again in the tray; kVideoOverLimit is the wording for log and notice.
inline constexpr const char* kVideoOverLimitMark = "超过上传上限（{} 字节 > {} 字节）";
inline constexpr const char* kVideoOverLimit = "文件 {} 字节超过上传上限 {} 字节，如实不传";
inline constexpr const char* kVideoNoHost = "本机还没连过平台（连上后会自动补挂）";
inline constexpr const char* kVideoNoToken = "本机没有设备 token（重新登录后会补挂）";
inline constexpr const char* kVideoUploadStart = "共享录像开始上传：会议 #{}，{}（{} 字节）";
inline constexpr const char* kVideoUploadFailed = "上传失败：";
// The node id comes first because the file is already on the platform at this point. With
// kVideoHTTPStatus as the reason it reads "已上传（节点 77）但挂会失败：HTTP 404：no meeting".
inline constexpr const char* kVideoAttachFailed = "已上传（节点 {}）但挂会失败：{}";
inline constexpr const char* kVideoAttached = "共享录像已挂到会议 #{}（节点 {}，{} 字节）——本机仍保留一份：{}（可自行删除）";
// Starts both notices: the meeting number follows, then kVideoDoneNotice or kVideoFailNotice,
// whose leading space sets it off from the number. The result reads "会议 #42 的共享录像…".
inline constexpr const char* kVideoDoneNoticeHead = "会议 #";
inline constexpr const char* kVideoDoneNotice = " 的共享录像已进资料库；本机还留了一份：";
inline constexpr const char* kVideoDeletable = "（可自行删除）";
inline constexpr const char* kVideoFailLog = "共享录像没能挂到会议 #{}（{}）：{}";
// Takes the same meeting, path and reason as kVideoFailLog; only the remark about the suppressed
// notice is added.
inline constexpr const char* kVideoFailQuietLog = "共享录像没能挂到会议 #{}（{}）：{}（启动补挂这一轮不弹单条通知）";
inline constexpr const char* kVideoFailNotice = " 的共享录像没能上传：";
inline constexpr const char* kVideoFileStays = "（文件留在本机）";
inline constexpr const char* kVideoReplyUnreadable = "响应读不懂：{}";
inline constexpr const char* kVideoHTTPStatus = "HTTP {}：{}";
// Path first, then the error. Unreadable and unparsable are told apart because the consequences
// differ: the first leaves the file alone, the second needs a person to look at it.
inline constexpr const char* kVideoJournalUnreadable =
    "共享录像日记读不出来（{}）：{}——本轮按没有待办处理（已录文件不删，但这次补挂会漏）";
inline constexpr const char* kVideoJournalUnparsable =
    "共享录像日记解析失败（{}）：{}——本轮按没有待办处理（**待办不会自动恢复**，需要人工看一眼这个文件）";
inline constexpr const char* kVideoJournalDeleteFailed = "共享录像日记删除失败（{}）：{}";
inline constexpr const char* kVideoJournalEncodeFailed = "共享录像日记序列化失败：{}";
inline constexpr const char* kVideoJournalMkdirFailed = "共享录像日记目录建不出来（{}）：{}";
// The emphasised words matter to the reader: the entry exists nowhere on disk, so a restart will
// not pick it up.
inline constexpr const char* kVideoJournalWriteFailed =
    "共享录像日记写失败（{}）：{}（本次待办**没有记上**，杀进程后这一段不会自动补挂）";
inline constexpr const char* kVideoJournalRenameFailed = "共享录像日记落盘失败（{} → {}）：{}";
// A journal that could not be parsed is kept aside before a save replaces it; one that could not
// be read is never replaced.
inline constexpr const char* kVideoJournalKeptAside = "共享录像日记解析不了，原件改名留给人看：{} → {}";
// If the rename fails, the save is given up rather than overwriting the only copy of the old
// entries.
inline constexpr const char* kVideoJournalKeepAsideFailed =
    "共享录像日记解析不了，原件改名失败（{}）：{}——这次不覆盖它（本次待办**没有记上**）";
inline constexpr const char* kVideoJournalNotReplaced =
    "共享录像日记读不出来（{}），这次不覆盖它（本次待办**没有记上**，需要人工看一眼这个文件）";
inline constexpr const char* kVideoTempSwept = "清掉上次留下的日记临时件：{}";
inline constexpr const char* kVideoTempSweepFailed = "日记临时件清不掉（{}）：{}";
// The second value is an age with its unit, as in "30s 前改过".
inline constexpr const char* kVideoTempFresh = "日记临时件还新鲜（{}，{} 前改过）——像是在途写者，这一轮不碰它";
inline constexpr const char* kVideoRetryGone = "共享录像日记：文件已不在（{}），销账";
inline constexpr const char* kVideoRetryIncomplete =
    "共享录像日记：产物不完整（{}：{}），不当录像上传——留在待办里给人看，不再重试";
// Put before the verdict and stored as the entry's reason, for example "产物不完整：不是 mp4（缺 ftyp 原子）".
inline constexpr const char* kVideoIncompleteMark = "产物不完整：";
// Counts the uploads that failed in this round, which can be fewer than the entries in the tray: 1
// here against 3 there in the retry test.
inline constexpr const char* kVideoRetryNotice = "还有 {} 段共享录像没能上传（文件留在本机，见托盘与日志）";
// Takes the total less the one entry already named, so it suits two or more.
inline constexpr const char* kVideoPendingMore = "，另有 {} 段";
inline constexpr const char* kVideoTodoTitle = "共享录像：{} 段还没传上去（点开主窗口）";
inline constexpr const char* kVideoTodoTip = "这些共享录像还在本机，没能上传到平台或挂到会议。点一下打开主窗口；日志：";
// Placed between the log path and the first entry. With kVideoPendingMore the tip ends like
// "；最近一条：/r/first.mp4，另有 1 段".
inline constexpr const char* kVideoTodoLatest = "；最近一条：";
// The publication hands over its meeting id as text.
inline constexpr const char* kVideoBadMeetingId = "共享录像交接的会议号不是数字（{}）：文件留在 {}，未上传";
// Describes JSON of the wrong shape, such as a single object where the array belongs.
inline constexpr const char* kVideoJournalNotArray = "not a JSON array of entries";

}  // namespace desktop::texts

/*
 * Holds the program's messages, usage text, report lines and name fragments as compile-time
 * constants, with no logic of its own. Placeholders are filled by position, so a caller's
 * arguments must match a string in count, order and type, and reordering slots here means changing
 * the call too. Complete output lines carry their own newline; messages that travel as error
 * values have none, because the error line supplies it.
 */
#pragma once
// Every text CorvaneShot prints, in one place. "{}" is filled by fmt; a quoted value goes
// through text::Quote first.

namespace snipwell::texts {

// The error line, the version line and the usage text spell this name out themselves, so a change
// here does not reach them.
inline constexpr const char* kName = "CorvaneShot";
// Every error line begins so.
inline constexpr const char* kErrLine = "CorvaneShot: {}\n";
inline constexpr const char* kVersionLine = "CorvaneShot {}\n";

// The closing line is the exit code contract for calling programs: 0 done with the image written
// to --out, 10 cancelled by the user, 20 permission denied, 30 error, 40 already dealt with
// elsewhere by copying, saving or pinning. It has to change together with the codes the process
// returns.
inline constexpr const char* kUsage =
    "用法:\n"
    "  CorvaneShot --out <png> --canvas <x,y,w,h> --shot <x,y,w,h>=<png> [--shot …] [--mode region|window|screen]\n"
    "  CorvaneShot --pin <png> --at <x,y> [--scale 2]\n"
    "  CorvaneShot --selfcheck <png> [--canvas … --shot …]\n"
    "  CorvaneShot --probe-pick <x,y>\n"
    "  CorvaneShot --pw-probe <outdir> [--pw-probe-fallback]   # 真机自证：按窗口自抓内容这条路可用\n"
    "\n"
    "退出码: 0=完成(图已写 --out) 10=用户取消 20=权限不足 30=出错 40=已在别处办妥(复制/存盘/钉图)\n";

// Command line.
inline constexpr const char* kUnknownArg = "无法识别的参数: {}";
inline constexpr const char* kMissingValue = "{} 缺少值";
inline constexpr const char* kMissingOutDir = "--pw-probe 缺少值（输出目录）";
inline constexpr const char* kOptionError = "{}: {}";
inline constexpr const char* kShotNoEquals = "--shot 缺少 = 分隔: {}";
inline constexpr const char* kBadMode = "--mode 只认 region|window|screen，收到 {}";
// A wrong number of parts is told apart from a part that is no number: "1,2,3" belongs here,
// "1,2,x,4" to the next message.
inline constexpr const char* kRectParts = "矩形要 x,y,w,h 四段，收到 {}";
// The position of the part comes first, the offending text second.
inline constexpr const char* kRectPartNaN = "第 {} 段不是数：{}";
inline constexpr const char* kPointParts = "点要 x,y 两段，收到 {}";
// Unlike the rectangle's message, this one does not say which part failed; its single slot takes
// the text.
inline constexpr const char* kPointNaN = "点不是两个数：{}";
inline constexpr const char* kNotNumber = "不是数：{}";
inline constexpr const char* kNotInteger = "不是整数：{}";

// Frozen shots.
inline constexpr const char* kShotUnreadable = "读不到冻结图 {}: {}";
// The bracketed slot comes before the one after the colon, so the two arguments must be passed in
// that order.
inline constexpr const char* kShotNotPNG = "冻结图不是合法 PNG（{}）: {}";
inline constexpr const char* kShotBadRect = "冻结图矩形非法（{}）";
inline constexpr const char* kNoShots = "没有 --shot，没图可标注";
// The capture code returns this when copying a bitmap's pixels into an image yields nothing.
inline constexpr const char* kOutOfMemory = "内存不足";

// Overlay.
inline constexpr const char* kRegisterClass = "注册窗口类失败: {}";
inline constexpr const char* kCreateOverlay = "建覆盖窗失败: {}";
// Window content completion: error values inside the completer, never printed.
inline constexpr const char* kPrintWindowZero = "PrintWindow 返回 0: {}";
inline constexpr const char* kGetWindowDC = "GetWindowDC 失败";
inline constexpr const char* kBitBlt = "BitBlt 失败: {}";
// newDib fills in width, then height, when a side is outside the range it accepts.
inline constexpr const char* kDibSize = "DIB 尺寸非法: {}x{}";
inline constexpr const char* kGetScreenDC = "GetDC(0) 失败";
inline constexpr const char* kCreateCompatibleDC = "CreateCompatibleDC 失败";
inline constexpr const char* kCreateDIBSection = "CreateDIBSection 失败";
inline constexpr const char* kFrameNotShown = "UpdateLayeredWindow 失败（这一帧没上去）";
inline constexpr const char* kAutoExit = "--auto-exit-ms 到点，自动收场（排障用）";
inline constexpr const char* kNoExport = "没有可导出的图（选区为空？）";
inline constexpr const char* kNoOut = "没有 --out，图没地方写";
inline constexpr const char* kWriteFailed = "写图失败: {}";
// The tail comes from copyImageToClipboard, whose messages therefore have no prefix of their own:
// "复制到剪贴板失败: 没有可复制的图".
inline constexpr const char* kCopyFailed = "复制到剪贴板失败: {}";
inline constexpr const char* kSaveFailed = "存盘失败: {}";
inline constexpr const char* kSessionError = "内核报错（导出失败）";
inline constexpr const char* kPinWriteFailed = "钉图落盘失败: {}";
inline constexpr const char* kNoOwnPath = "找不到自己的路径: {}";
inline constexpr const char* kPinStartFailed = "起钉图进程失败: {}";
inline constexpr const char* kPinPrefix = "corvane-pin-";
inline constexpr const char* kTooManyNames = "{} 里同一秒的图太多";
inline constexpr const char* kImageTooLarge = "图太大（{}×{}）";

// Pin window.
inline constexpr const char* kPinUnreadable = "读不到钉图: {}";
inline constexpr const char* kPinNotPNG = "钉图不是合法 PNG: {}";
inline constexpr const char* kPinBadSize = "钉图尺寸非法";
inline constexpr const char* kPinWindow = "钉图窗口建不起来:  {}";

// Diagnostic modes.
inline constexpr const char* kProbeLine = "probe {},{}\n";
inline constexpr const char* kProbeWindow = "  window  rect={},{},{},{} title={}\n";
inline constexpr const char* kProbeWindowNil = "  window  nil\n";
inline constexpr const char* kProbeControl = "  control rect={},{},{},{} title={}\n";
inline constexpr const char* kProbeControlNil = "  control nil\n";
inline constexpr const char* kProbeZOrder = "  z-order (top 8):\n";
// The hex slots need integers: fmt rejects a pointer with "x", so a window handle has to be cast
// first. The rectangle takes four separate arguments at the end.
inline constexpr const char* kProbeZLine = "    #{} hwnd=0x{:x} vis={} ex=0x{:x} class={} title={} rect={},{},{},{}\n";
inline constexpr const char* kNoToolbar = "该选区下没有工具条（选区为空？）";
inline constexpr const char* kToolbarFrame = "toolbar frame={},{},{},{}\n";
inline constexpr const char* kToolbarButton = "  {} center={},{} rect={},{},{},{}\n";
inline constexpr const char* kSelfCheckNoShot = "--selfcheck 需要至少一个 --shot（没图没得渲染）";
inline constexpr const char* kSelfCheckNoFrame = "自检渲染没有出帧";
inline constexpr const char* kSelfCheckFrameWrite = "写自检帧失败: {}";
inline constexpr const char* kSelfCheckExportWrite = "写导出图失败: {}";
// The canvas takes the first four arguments, and toolbar, out and export follow.
inline constexpr const char* kSelfCheckOK = "selfcheck ok canvas={},{},{},{} toolbar={} out={} export={}\n";
inline constexpr const char* kExportSuffix = "-export.png";

// Clipboard and the save dialog.
inline constexpr const char* kNoImageToCopy = "没有可复制的图";
// Both sides are shown because one empty side is enough to refuse an image: a width of 0 and a
// height of 5 read （0×5）.
inline constexpr const char* kEmptyImageToCopy = "可复制的图为空（{}×{}）";
inline constexpr const char* kOpenClipboardFailed = "打不开剪贴板（OpenClipboard 失败）";
inline constexpr const char* kClipboardAllocFailed = "剪贴板内存分配失败";
inline constexpr const char* kClipboardLockFailed = "剪贴板内存加锁失败";
inline constexpr const char* kSetDIBFailed = "写入 CF_DIB 失败";
inline constexpr const char* kEmptyImage = "图为空";
// Wide, unlike the messages above, because the Unicode Windows API takes UTF-16 text.
inline constexpr const wchar_t* kSaveTitle = L"保存截图";
// The dialog's filter: pairs of NUL-ended texts, and one more NUL.
inline constexpr wchar_t kSaveFilter[] = L"PNG 图片 (*.png)\0*.png\0所有文件 (*.*)\0*.*\0";

// The capture probe (--pw-probe). Quoted values ("%+q") go through text::QuoteASCII first.
inline constexpr const char* kPWNoOutDir = "建不了输出目录 {}: {}";
inline constexpr const char* kPWStart = "pw-probe start out={} force_fallback={}\n";
inline constexpr const char* kPWLabel = "{}/{}";
// This line and the four after it share the opening "[{}] {} ", so one search pattern finds a
// target's skip, failure, warnings and result.
inline constexpr const char* kPWSkip = "[{}] {} SKIP reason={}\n";
inline constexpr const char* kPWBadRect = "[{}] {} FAIL reason=bad_rect\n";
inline constexpr const char* kPWWarnPwPNG = "[{}] {} warn=write_pw_png_failed {}\n";
inline constexpr const char* kPWWarnScreenPNG = "[{}] {} warn=write_screen_png_failed {}\n";
// The adjacent literals join into one line of 22 slots; the space that ends each of the first two
// keeps neighbouring fields apart. The ".3f" slots need floating-point arguments and round to
// three decimals, so 0.12345 prints as 0.123.
inline constexpr const char* kPWResult =
    "[{}] {} class={} title={} rect={},{},{},{} reused={} method={} ok={} final_blank={} pw_blank={} "
    "pw_ink={:.3f} ink={:.3f} pw_magenta={:.3f} screen_magenta={:.3f} png={} pass={} cand={} probed={} "
    "final_hwnd=0x{:x}\n";
inline constexpr const char* kPWSummary = "pw-probe summary targets={} pass={} fail={} skip={} out={}\n";
inline constexpr const char* kPWAllPass = "pw-probe verdict=ALL_PASS\n";
// This text contains "ALL_PASS" as well, so a script must match "verdict=ALL_PASS" to tell the two
// outcomes apart.
inline constexpr const char* kPWNotAllPass = "pw-probe verdict=NOT_ALL_PASS\n";
inline constexpr const char* kPWStillOpen = "pw-probe warn: 窗口还开着（name={} hwnd=0x{:x}）——请人工确认\n";
inline constexpr const char* kPWUnknownTarget = "未知目标 {}";
inline constexpr const char* kPWNoWindow = "等不到窗口（class={} title={}）";
inline constexpr const char* kPWNoBrowser = "这台机器上找不到 Chromium 系浏览器（试了 {} 个候选）: {}";
inline constexpr const char* kPWNilError = "<nil>";
inline constexpr const char* kPWPngPrefix = "pw-";
// A prefix different from kPWPngPrefix keeps names apart when the rest is equal, as in "pw-a.png"
// and "screen-a.png".
inline constexpr const char* kPWScreenPrefix = "screen-";
inline constexpr const char* kPWPngSuffix = ".png";
inline constexpr const char* kPWDialogText = "Corvane print-window probe dialog";
inline constexpr const char* kPWDialogCaption = "Corvane PW probe";
inline constexpr const char* kPWOccluderClass = "CorvaneShotProbeOccluder";

// Modes this build does not have yet.
inline constexpr const char* kModeMissing = "这一版还没有{}";
inline constexpr const char* kModeOverlay = "截图标注界面";
inline constexpr const char* kModePin = "钉图窗口（--pin）";
inline constexpr const char* kModeProbePick = "--probe-pick";
inline constexpr const char* kModeDumpToolbar = "--dump-toolbar";
inline constexpr const char* kModeSelfCheck = "--selfcheck";
inline constexpr const char* kModePWProbe = "--pw-probe";

}  // namespace snipwell::texts

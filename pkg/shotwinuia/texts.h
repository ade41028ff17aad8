/*
 * Supplies the fixed message texts that the back ends put into their errors, and the phrases that
 * describe a DPI outcome. A text with placeholders is formatted through fmt::runtime, so the
 * compiler does not check it: the number and order of "{}" must agree with the arguments at each
 * use. Texts without a placeholder can go to zum::Fail as they are.
 */
#pragma once
// The module's own texts. "{}" is filled by fmt, in the order the comment names.
namespace shotwinuia::texts {

// Errors.
inline constexpr const char* kNoExport = "找不到导出 {}：{}";  // function name, cause
// The HRESULT arrives as ready hex text from hresultError, so a plain "{}" is enough.
inline constexpr const char* kQueryInterfaceFailed = "QueryInterface 失败：HRESULT {}";
inline constexpr const char* kQueryInterfaceNoInterface = "QueryInterface 成功但没给接口";
inline constexpr const char* kCoInitFailed = "CoInitializeEx 失败：HRESULT {}";
inline constexpr const char* kCoCreateFailed = "CoCreateInstance 失败：HRESULT {}";
inline constexpr const char* kCoCreateNoPointer = "CoCreateInstance 成功但没给接口指针";
inline constexpr const char* kUIACreateFailed = "建 IUIAutomation 失败: {}";  // cause
inline constexpr const char* kDPIFailed = "DPI 感知设置失败——坐标可能被虚拟化";
// The UIA test compares this message and the next one in full, so a change of wording must be made
// there too.
inline constexpr const char* kUIAFromPointFailed = "IUIAutomation::ElementFromPoint 失败：HRESULT {}";
inline constexpr const char* kUIANoElement = "ElementFromPoint 没给元素（该点下没有 UI 元素）";
inline constexpr const char* kMSAAFromPointFailed = "AccessibleObjectFromPoint 失败：HRESULT {}";
inline constexpr const char* kMSAANoAccessible = "AccessibleObjectFromPoint 成功但没给 IAccessible";
inline constexpr const char* kMSAANothingUsable = "MSAA 在 ({},{}) 下没给出可用元素";  // x, y
inline constexpr const char* kBothFailed = "UIA 没取到（{}）；MSAA 也没取到（{}）";      // each back end's error
inline constexpr const char* kNoErrorText = "无错误输出（但也没给元素）";
inline constexpr const char* kNothingAt = "({},{}) 下没有取到任何控件：UIA 与 MSAA 都没给出可用元素";  // x, y
inline constexpr const char* kOutOfMemory = "内存不足，没取到控件";

// What EnsureDPIAwareness did.
inline constexpr const char* kDPIPerMonitorV2 = "SetProcessDpiAwarenessContext(PER_MONITOR_AWARE_V2)";
inline constexpr const char* kDPIAlreadySet = "已设置过（SetProcessDpiAwarenessContext 返回 0，通常是重复调用）";
inline constexpr const char* kDPISystemAware = "SetProcessDPIAware（老系统回落：只有系统级感知）";
inline constexpr const char* kDPISystemAwareFailed = "SetProcessDPIAware 返回 0";
inline constexpr const char* kDPINeither = "本机既没有 SetProcessDpiAwarenessContext 也没有 SetProcessDPIAware";

}  // namespace shotwinuia::texts

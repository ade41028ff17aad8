/*
 * Keeps the wording of the catcher's errors, refusals and result pages in one place; each {} is a
 * slot filled in order.
 */
#pragma once
// The catcher's own texts.
namespace oauthcatch::texts {

inline constexpr const char* kPortTaken = "回环端口 {} 被占用（连接器自动回跳不可用，授权将走手工粘贴）: {}";
inline constexpr const char* kForbidden = "forbidden（这个地址只接受浏览器顶层跳转）: ";
inline constexpr const char* kMethodNotAllowed = "method not allowed\n";
inline constexpr const char* kNotFound = "404 page not found\n";
inline constexpr const char* kUnreachable = "平台不可达：";
inline constexpr const char* kPlatformStatus = "平台返回 HTTP {}";
inline constexpr const char* kDoneTitle = "✅ 授权完成";
// Contains markup, so it has to reach the page unescaped.
inline constexpr const char* kDoneText = "授权完成，请回到 Corvane 继续。<br>这个页面可以关掉了。";
inline constexpr const char* kFailedTitle = "❌ 授权没有完成";
// Follows the reason, which is escaped before.
inline constexpr const char* kFailedHint = "<br>请回到 Corvane 连接器面板重新点一次「去授权」。";

}  // namespace oauthcatch::texts

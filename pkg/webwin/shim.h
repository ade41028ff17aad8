#pragma once
namespace webwin {
// The page-side script of the bridge: window.zum.App.<Method>(...) returns a Promise,
// window.zum.on(event, fn) receives events, window.zum.inWindow tells the window from a plain tab.
extern const char* const kShim;
}  // namespace webwin

#pragma once
namespace webwin {
// The page-side script of the bridge: window.zum.App.<Method>(...) returns a Promise,
// window.zum.on(event, fn) receives events.
extern const char* const kShim;
}  // namespace webwin

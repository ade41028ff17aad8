#pragma once
// Capability requests: the dispatch of an op to its handler, the handlers of the connector
// core (exec, port, the background-job ops), the console summaries of a request and the
// capability list announced to the platform.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/shotcap/shotcap.h"

namespace relay {

// A handler takes the payload's raw JSON text ("" when the frame has none) and answers JSON
// text or an error, whose message goes back to the platform unchanged. Handlers run in the
// task of their request, several at a time.
using Handler = std::function<zum::Result<std::string>(std::string_view payload)>;

// Dispatches one request. Op names are compared exactly; an op without a handler fails with
// "未知能力 %q".
zum::Result<std::string> Handle(std::string_view op, std::string_view payload);

// Plugs a handler into the dispatch table, replacing an earlier one. Only the capability op
// names of the table are accepted ("cua", "share-list", "screenshot", ...); exec, port and the
// job ops are built in. Meant for start-up, before requests arrive.
zum::Status Register(std::string_view op, Handler handler);

// The console line of a request ("" when none is printed) and of its result.
std::string OpSummary(std::string_view op, std::string_view payload);
std::string ResultSummary(std::string_view op, std::string_view result);

// The features announced in the "hello" frame, looked up anew at each call.
std::vector<std::string> Capabilities();

// The capture hook of the screenshot op: freezes the desktop before the screenshot program
// starts. Set once at start-up (zum-desktop passes shotcap::Capture); without it screenshots
// take the system's snipping tool.
using ScreenCaptureFunc = std::function<zum::Result<std::vector<shotcap::FrozenShot>>()>;
void SetScreenCapture(ScreenCaptureFunc fn);

// Where glimcast is: GLIMCAST_BIN, else beside our executable, else on the search path.
zum::Result<std::string> glimcastBin();

}  // namespace relay

#pragma once
// The diagnostic modes that need no window: the toolbar layout for a selection and the scripted
// self-check. The window-bound services (text engine, picker) come from the caller.
#include <functional>
#include <string>
#include <string_view>

#include "cmd/snipwell/args.h"
#include "cmd/snipwell/run.h"
#include "pkg/shotwin/host.h"
#include "pkg/shotwin/toolbar.h"

namespace snipwell {

// "tool:rect", "color#3", "move(抓手)" ...
std::string buttonName(const shotwin::ToolbarButtonKind& k);

// s padded with blanks on the right to n code points (not display columns).
std::string padRight(std::string_view s, size_t n);

// --dump-toolbar: the toolbar of a region session whose selection is bar.
int runDumpToolbar(const shotwin::Rect& bar, const options& o, shotwin::TextEngine* text, const Streams& io);

// The --selfcheck path without its extension (cut at its last "." after the last "/" or "\")
// + "-export.png".
std::string exportPathFor(std::string_view framePath);

struct SelfCheckEnv {
  shotwin::TextEngine* text = nullptr;
  shotwin::Picker* pick = nullptr;
  // Runs once the shots are known to be there, before they are loaded (thread and DPI set-up).
  std::function<void()> prepare;
};

// --selfcheck: a scripted selection and rectangle, rendered to the frame PNG and exported.
int runSelfCheck(const options& o, const SelfCheckEnv& env, const Streams& io);

}  // namespace snipwell

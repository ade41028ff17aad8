// The legacy screenshot road: the system's snipping tool, and a PowerShell watcher that catches
// the image it puts on the clipboard and reports through marker files.
#include <initializer_list>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/relay/shot.h"
#include "pkg/relay/texts.h"
#include "pkg/relay/watched.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/lookpath.h"
#include "pkg/sys/process.h"

namespace relay {

namespace {

constexpr int64_t kPollWishMs = 60000;
constexpr auto kMarkerTick = std::chrono::milliseconds(250);

bool awaited(std::string_view m, std::initializer_list<std::string_view> want) {
  for (auto w : want)
    if (m == w) return true;
  return false;
}

zum::Result<std::string> afterExit(sys::Supervised& watcher, const std::string& marker,
                                   std::initializer_list<std::string_view> want) {
  auto m = readMarker(marker);
  if (!m || m->empty()) {
    if (auto line = firstLine(stderrAfterEnd(watcher)); !line.empty()) return zum::Fail(fmt::format(texts::kWatcherFailed, line));
    return std::string();
  }
  if (awaited(*m, want)) return *m;
  return zum::Fail(fmt::format(texts::kWatcherEarly, *m));
}

// Reads the marker at once and then every tick until an awaited one shows, the watcher ends
// or the deadline passes.
zum::Result<std::string> waitMarker(Deadline deadline, sys::Supervised& watcher, const std::string& marker,
                                    std::initializer_list<std::string_view> want) {
  for (;;) {
    auto m = readMarker(marker);
    if (!m) return std::unexpected(m.error());
    if (awaited(*m, want)) return *m;
    // The result wait begins while the file still says "armed".
    if (!m->empty() && !(*m == "armed")) return zum::Fail(fmt::format(texts::kWatcherEarly, *m));
    const auto next = std::min(Clock::now() + kMarkerTick, deadline.at);
    if (watcher.WaitEnd(next)) return afterExit(watcher, marker, want);
    if (deadline.Passed()) return zum::Fail(texts::kWatcherTimeout);
  }
}

// Launches the snipping tool and waits for the launcher (not the tool) to end.
zum::Status openSnippingTool(Deadline deadline, const std::vector<std::string>& opener) {
  sys::ProcessSpec spec;
  spec.argv = opener;
  spec.argv.push_back("ms-screenclip:");
  auto run = sys::Run(spec, deadline.at);
  if (!run) return std::unexpected(run.error());
  if (run->deadlinePassed) return zum::Fail(texts::kDeadlineExceeded);
  if (run->waitError) return std::unexpected(*run->waitError);
  if (run->exitCode != 0) return zum::Fail(exitStatusText(run->exitCode));
  return zum::Ok();
}

}  // namespace

LegacyTools defaultLegacyTools() {
#ifdef _WIN32
  return {powershellPath(), {sys::ShellPath(), "/c", "start", ""}};
#else
  auto opener = sys::LookPath("xdg-open");
  return {powershellPath(), {opener ? *opener : std::string("xdg-open")}};
#endif
}

std::string clipboardPollScript(int64_t budgetMs, std::string_view markerPath, std::string_view pngPath) {
  // Without a sequence number the image already on the clipboard at arming is remembered and
  // only a different one is taken: an old, maybe private, image is never sent.
  return fmt::format(R"ps($ErrorActionPreference = 'Stop'
Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
$marker = '{0}'
$png = '{1}'
$utf8 = New-Object System.Text.UTF8Encoding($false)
$seqOk = $false
try {{ Add-Type -Namespace ZumShot -Name Clip -MemberDefinition '[DllImport("user32.dll")] public static extern uint GetClipboardSequenceNumber();'; $seqOk = $true }} catch {{ $seqOk = $false }}
$base = 0
if ($seqOk) {{ $base = [ZumShot.Clip]::GetClipboardSequenceNumber() }}
function Get-ClipPng {{
  $img = $null
  try {{ $img = [System.Windows.Forms.Clipboard]::GetImage() }} catch {{ $img = $null }}
  if (-not $img) {{ return $null }}
  try {{ $ms = New-Object System.IO.MemoryStream; $img.Save($ms, [System.Drawing.Imaging.ImageFormat]::Png); return ,$ms.ToArray() }} finally {{ $img.Dispose() }}
}}
$before = $null
if (-not $seqOk) {{ $before = Get-ClipPng; if ($before) {{ $before = [Convert]::ToBase64String($before) }} }}
[System.IO.File]::WriteAllText($marker, 'armed', $utf8)
$deadline = [DateTime]::UtcNow.AddMilliseconds({2})
while ([DateTime]::UtcNow -lt $deadline) {{
  Start-Sleep -Milliseconds {3}
  if ($seqOk -and [ZumShot.Clip]::GetClipboardSequenceNumber() -eq $base) {{ continue }}
  $bytes = Get-ClipPng
  if (-not $bytes) {{ continue }}
  if ($before -and [Convert]::ToBase64String($bytes) -eq $before) {{ continue }}
  [System.IO.File]::WriteAllBytes($png, $bytes)
  [System.IO.File]::WriteAllText($marker, 'ok', $utf8)
  exit 0
}}
[System.IO.File]::WriteAllText($marker, 'cancelled', $utf8)
)ps",
                     psSingleQuote(markerPath), psSingleQuote(pngPath), budgetMs, 500);
}

int64_t remainingPollMs(std::optional<Deadline> deadline, int64_t wishMs, Clock::time_point now) {
  if (!deadline) return wishMs;
  const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline->at - now).count();
  if (left < 2500) return 1000;
  return std::min(wishMs, left - 1500);
}

zum::Result<std::string> pollMarker(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  content = text::Trim(content);
  if (content.empty() || content == "armed" || content == "ok" || content == "cancelled") return std::string(content);
  return zum::Fail(fmt::format(texts::kBadMarker, text::Quote(firstLine(content))));
}

zum::Result<std::string> readMarker(const std::string& path) {
  auto data = sys::ReadFile(path);
  if (!data) {
    if (sys::IsNotExist(data.error())) return std::string();
    return zum::Fail(fmt::format(texts::kReadMarker, data.error().message));
  }
  return pollMarker(*data);
}

CaptureOutcome legacyScreenClipShot(Deadline deadline, int64_t maxEdge, const LegacyTools& tools) {
  auto tmp = TempFolder::Make("zum-shot-");
  if (!tmp) return zum::Fail(fmt::format(texts::kNoTempDir, tmp.error().message));
  const std::string marker = tmp->File("res.txt"), png = tmp->File("shot.png");

  sys::ProcessSpec spec;
  spec.argv = {tools.powershell, "-NoProfile", "-STA", "-Command",
               clipboardPollScript(remainingPollMs(deadline, kPollWishMs), marker, png)};
  auto watcher = startWatched(spec);
  if (!watcher) return zum::Fail(fmt::format(texts::kWatcherNoStart, watcher.error().message));

  auto armed = waitMarker(deadline, **watcher, marker, {"armed"});
  if (!armed) return std::unexpected(armed.error());
  if (armed->empty()) return zum::Fail(fmt::format(texts::kWatcherNotReady, "armed"));

  if (auto st = openSnippingTool(deadline, tools.opener); !st)
    return zum::Fail(fmt::format(texts::kSnipNoStart, st.error().message));

  auto result = waitMarker(deadline, **watcher, marker, {"ok", "cancelled"});
  if (!result) return std::unexpected(result.error());
  if (*result != "ok") return std::optional<screenshotCapture>();
  if (auto st = sys::Stat(png); !st) return zum::Fail(fmt::format(texts::kSnipNoImage, st.error().message));
  auto got = finalizeCapture(png, maxEdge);
  if (!got) return std::unexpected(got.error());
  return std::optional<screenshotCapture>(std::move(*got));
}

}  // namespace relay

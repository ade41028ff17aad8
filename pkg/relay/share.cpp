// The share ops: list and remove shared folders, and share a folder the user picks in the
// system's folder dialog on this computer.
#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/config/config.h"
#include "pkg/relay/internal.h"
#include "pkg/relay/shot.h"
#include "pkg/relay/watched.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/process.h"

namespace relay {

namespace {

// The text of texts::kPickTimeout names 150 seconds itself, so a change here has to be made there
// too.
constexpr auto kPickLimit = std::chrono::seconds(150);
// The longest wait between two looks at the choice file, and so roughly how long a finished choice
// can sit unread.
constexpr auto kPickTick = std::chrono::milliseconds(200);

ojson sharesJSON(const std::vector<std::string>& shares) {
  ojson list = ojson::array();
  for (const auto& s : shares) list.push_back(s);
  return list;
}

// A cancelled pick is a successful reply, and it carries the current list so that the caller has
// it without a second request.
std::string cancelledPayload() { return dumpJSON(ojson{{"cancelled", true}, {"shares", sharesJSON(config::ActiveShares())}}); }

}  // namespace

// A default is only a hint: if it does not lead to an existing folder it becomes "", and the
// dialog opens without a preselection instead of failing.
std::string pickDefault(std::string_view s) {
  std::string def(text::Trim(s));
  if (def.empty()) return "";
  auto st = sys::Stat(def);
  return st && st->IsDir() ? def : "";
}

// Gives a whole statement or nothing, so the script can take it on a line of its own.
std::string psDefault(std::string_view def) {
  if (text::Trim(def).empty()) return "";
  return "$f.SelectedPath = '" + psSingleQuote(def) + "'; ";
}

// The choice is written beside path.txt and renamed onto it, so a poll never reads it half
// written (a cut path would name a parent folder) or still empty (a lost choice).
std::string sharePickScript(std::string_view def, std::string_view pathFile) {
  // Doubled braces are literal ones for fmt. 'Stop' turns an error such as a failed Add-Type into
  // the end of the script, which then leaves no choice file. Closing the dialog without OK writes
  // nothing either; sharePickWindows tells the two apart by standard error. The description goes
  // in as it is, so its text must hold no single quote.
  return fmt::format(R"ps($ErrorActionPreference = 'Stop'
Add-Type -AssemblyName System.Windows.Forms
$f = New-Object System.Windows.Forms.FolderBrowserDialog
$f.Description = '{0}'
{1}
$owner = New-Object System.Windows.Forms.Form
$owner.TopMost = $true
if ($f.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) {{
  $target = '{2}'
  $tmp = $target + '.part'
  [System.IO.File]::WriteAllText($tmp, $f.SelectedPath, (New-Object System.Text.UTF8Encoding($false)))
  Move-Item -LiteralPath $tmp -Destination $target -Force
}}
)ps",
                     texts::kPickDescription, psDefault(def), psSingleQuote(pathFile));
}

// The flag keeps a missing file (nothing chosen yet) apart from an empty one, which the caller
// takes as a cancel. The byte order mark has to go before the trim, or it would become part of the
// path.
std::pair<std::string, bool> readPickFile(const std::string& path) {
  auto data = sys::ReadFile(path);
  if (!data) return {"", false};
  std::string_view s = *data;
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return {std::string(text::Trim(s)), true};
}

// AddShare gives back only the list, so the path for the reply is normalised separately.
zum::Result<std::string> sharePicked(std::string_view chosen) {
  auto shares = config::AddShare(chosen);
  if (!shares) return std::unexpected(shares.error());
  auto norm = config::NormalizeSharePath(chosen);
  if (!norm) return std::unexpected(norm.error());
  if (auto st = sys::Stat(*norm); !st || !st->IsDir()) return zum::Fail(fmt::format(texts::kPickUnusable, *norm));
  return dumpJSON(ojson{{"path", *norm}, {"shares", sharesJSON(*shares)}});
}

// The folder is declared before the dialog, so on return the dialog's handle is destroyed first
// and the folder with its files last.
zum::Result<std::string> sharePickWindows(Deadline deadline, std::string_view def, const std::string& powershell) {
  auto tmp = TempFolder::Make("zum-pick-");
  if (!tmp) return zum::Fail(fmt::format(texts::kNoTempDir, tmp.error().message));
  const std::string pathFile = tmp->File("path.txt");
  sys::ProcessSpec spec;
  // Windows Forms dialogs need a single-threaded apartment, hence -STA.
  spec.argv = {powershell, "-NoProfile", "-STA", "-Command", sharePickScript(def, pathFile)};
  auto dialog = startWatched(spec);
  if (!dialog) return zum::Fail(fmt::format(texts::kPickNoDialog, dialog.error().message));

  for (;;) {
    // The file decides, not the process: once it can be read, a dialog that is still running is
    // killed and the answer goes out.
    if (auto [text, readable] = readPickFile(pathFile); readable) {
      (void)(*dialog)->Proc().Kill();
      return text.empty() ? cancelledPayload() : sharePicked(text);
    }
    // The tick is cut to the deadline, so the last wait does not run past it.
    const bool ended = (*dialog)->WaitEnd(std::min(Clock::now() + kPickTick, deadline.at));
    if (ended) {
      // The choice may have been written after the look above and just before the end, so look
      // once more before calling it a cancel.
      auto [text, readable] = readPickFile(pathFile);
      if (readable) return text.empty() ? cancelledPayload() : sharePicked(text);
      // No file but something on standard error means that the dialog failed; no file and silence
      // means that the user closed it.
      if (auto line = firstLine(stderrAfterEnd(**dialog)); !line.empty())
        return zum::Fail(fmt::format(texts::kPickNoDialog, line));
      return cancelledPayload();
    }
    if (deadline.Passed()) {
      // One last look for a choice made during the final wait. An empty file counts as a timeout
      // here, not as a cancel.
      auto [text, readable] = readPickFile(pathFile);
      if (readable && !text.empty()) return sharePicked(text);
      return zum::Fail(texts::kPickTimeout);
    }
  }
}

zum::Result<std::string> doSharePick(std::string_view def) {
  return sharePickWindows({Clock::now() + kPickLimit}, pickDefault(def), powershellPath());
}

// An op that is neither share-list nor share-rm ends at the folder dialog, so the caller must pass
// only share ops.
zum::Result<std::string> Service::opShare(std::string_view op, std::string_view payload) {
  if (op == "share-list") {
    return dumpJSON(ojson{{"shares", sharesJSON(config::ActiveShares())},
                          {"suspended", config::SharesSuspended()},
                          {"account", config::AccountLabel()}});
  }
  if (op == "share-rm") {
    auto obj = decodeObject("share-rm", payload);
    if (!obj) return std::unexpected(obj.error());
    std::string path;
    if (auto st = readString("share-rm", *obj, "path", path); !st) return std::unexpected(st.error());
    auto shares = config::RemoveShare(path);
    if (!shares) return std::unexpected(shares.error());
    return dumpJSON(ojson{{"shares", sharesJSON(*shares)}});
  }
  std::string def;
  // The payload is optional: broken JSON, a non-object or a "default" that is no string leaves def
  // empty, and the dialog still opens.
  if (!payload.empty()) {
    try {
      auto j = nlohmann::json::parse(payload);
      if (j.is_object() && j.contains("default") && j["default"].is_string()) def = j["default"].get<std::string>();
    } catch (const nlohmann::json::exception&) {
      // no default
    }
  }
  return doSharePick(def);
}

}  // namespace relay

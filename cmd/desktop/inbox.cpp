/*
 * Moves shared items through the inbox folders and reports them to the page as JSON. Poll renames
 * entries from "Ready" into "Pending", cuts them down to one and signals the window; Dismiss then
 * moves an item on to "Done" or deletes it, and OpenPending opens one for use. The folders
 * themselves are the state, listed again for each operation, and notified_ only remembers what was
 * last announced. One mutex guards both. It is not recursive, so the hooks that show the window or
 * emit run after it is released.
 */
#include "cmd/desktop/inbox.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "cmd/desktop/texts.h"
#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "pkg/sys/dir.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fileops.h"
#include "pkg/sys/fs.h"

namespace desktop {

namespace {

constexpr const char* kReady = "Ready";
constexpr const char* kPending = "Pending";
constexpr const char* kUploading = "Uploading";
constexpr const char* kDone = "Done";
constexpr const char* kFailed = "Failed";
constexpr size_t kKeepDone = 10;

bool dotName(std::string_view s) { return s.empty() || s == "." || s == ".."; }

// Windows hands a lone surrogate over as U+FFFD, which then names no file.
bool jsonSafeName(std::string_view name) {
  if (!text::ValidUTF8(name)) return false;
  return sys::path::kNative != sys::path::Flavor::Windows || name.find("\xEF\xBF\xBD") == std::string_view::npos;
}

// An entry without file info is left out because the listing needs its size and modification time.
bool isInboxEntry(const sys::DirEntry& e) {
  return e.kind == sys::FileKind::File && e.has_info && jsonSafeName(e.name) &&
         ClassifyInboxEntry(e.name).kind != InboxKind::None;
}

// Rounds down to the whole second: 1,999,999,999 ns gives 1970-01-01T00:00:01Z.
std::string utcSeconds(int64_t mtime_ns) {
  using namespace std::chrono;
  auto t = system_clock::time_point(floor<seconds>(nanoseconds(mtime_ns)));
  return text::FormatRFC3339Nano(t, seconds(0));
}

// The arrival order of items claimed together: the later modification time, then the later name.
bool arrivedBefore(const PendingItem& a, const PendingItem& b) {
  return std::tie(a.mtime_ns, a.name) < std::tie(b.mtime_ns, b.name);
}

// Under Wine a link made on the Linux side lists as a plain file, and deleting it deletes what it
// points at: the open file's real path tells the two apart.
bool isItself(const std::string& dir, const std::string& name, const sys::FileReader& f) {
  // A path that cannot be resolved gives false, so doubt counts as "not itself" and the callers
  // leave the file alone.
  auto real = f.FinalPath();
  auto folder = sys::RealPath(dir);
  return real && folder && sys::path::SameName(*real, sys::path::Join(*folder, name));
}

// Removes a file, a link (never its target) or an empty folder.
void removeEntry(const std::string& dir, const std::string& name, sys::FileKind kind) {
  if (kind == sys::FileKind::File) {
    auto f = sys::FileReader::Open(sys::path::Join(dir, name));
    if (f && !isItself(dir, name, *f)) return;
  }
  (void)sys::Remove(sys::path::Join(dir, name));
}

// Errors are dropped here; a folder that is still missing shows up later as an empty listing or a
// failed rename.
void makeLayout(const std::string& root) {
  for (const char* sub : {kReady, kPending, kUploading, kDone, kFailed}) (void)sys::MakeDirs(sys::path::Join(root, sub), 0700);
}

}  // namespace

InboxEntry ClassifyInboxEntry(std::string_view name) {
  if (dotName(name)) return {};
  if (name.starts_with("share-")) {
    // "share-17~a~b.txt" displays as "a~b.txt", since only the first "~" cuts; "share-" alone gets
    // the unnamed text. The prefix is tested before the extension, so "share-x.zip" is a shared
    // file and not a chat record.
    std::string_view rest = name.substr(6);
    if (size_t tilde = rest.find('~'); tilde != std::string_view::npos) rest = rest.substr(tilde + 1);
    std::string display = dotName(rest) ? std::string(texts::kInboxUnnamed) : std::string(rest);
    // The display name must not read as a path, so separators and NUL turn into "_".
    for (char& c : display)
      if (c == '/' || c == '\\' || c == '\0') c = '_';
    return {InboxKind::File, display};
  }
  if (name.size() >= 4 && text::ToLowerASCII(name.substr(name.size() - 4)) == ".zip") return {InboxKind::Wechat, {}};
  return {};
}

// On Windows "C:\in\a.zip" gives "a.zip" by the separator cut and "C:a.zip" gives it by the drive
// cut; with the other flavor a backslash is an ordinary character and stays. "..", "." and blank
// input give an empty string.
std::string InboxBaseName(std::string_view given, sys::path::Flavor f) {
  std::string_view s = text::Trim(given);
  size_t cut = f == sys::path::Flavor::Windows ? s.find_last_of("/\\") : s.rfind('/');
  if (cut != std::string_view::npos) s = s.substr(cut + 1);
  if (f == sys::path::Flavor::Windows && s.size() >= 2 && s[1] == ':' &&
      ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
    s = s.substr(2);
  return dotName(s) ? std::string() : std::string(s);
}

nlohmann::ordered_json PendingItemJSON(const PendingItem& item) {
  nlohmann::ordered_json j;
  j["name"] = item.name;
  j["kind"] = item.kind == InboxKind::Wechat ? "wechat" : "file";
  if (!item.display.empty()) j["display"] = item.display;
  j["size"] = item.size;
  j["ts"] = item.ts;
  return j;
}

std::vector<PendingItem> ListPendingItems(const std::string& dir) {
  std::vector<PendingItem> out;
  auto entries = sys::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!isInboxEntry(e)) continue;
    InboxEntry c = ClassifyInboxEntry(e.name);
    out.push_back({e.name, c.kind, c.display, static_cast<uint64_t>(e.size), e.mtime_ns, utcSeconds(e.mtime_ns)});
  }
  // The "ts" strings share one UTC layout, so text order is time order. Items of the same second
  // compare equal, and the stable sort keeps them in the order ReadDir gave.
  std::stable_sort(out.begin(), out.end(), [](const PendingItem& a, const PendingItem& b) { return a.ts < b.ts; });
  return out;
}

// Entries without file info are neither counted nor removed, as their age is unknown.
void SweepWechatDone(const std::string& dir) {
  auto entries = sys::ReadDir(dir);
  if (!entries || entries->size() <= kKeepDone) return;
  std::vector<const sys::DirEntry*> known;
  for (const auto& e : *entries)
    if (e.has_info) known.push_back(&e);
  if (known.size() <= kKeepDone) return;
  std::stable_sort(known.begin(), known.end(), [](auto* a, auto* b) { return a->mtime_ns < b->mtime_ns; });
  // With 13 known entries, i runs over 0, 1 and 2, the three oldest, and ten stay. The pointers
  // lead into entries, which must not change during the loop.
  for (size_t i = 0; i + kKeepDone < known.size(); ++i) removeEntry(dir, known[i]->name, known[i]->kind);
}

zum::Result<std::string> WechatInboxBase() {
  auto home = sys::Home();
  if (!home) return std::unexpected(home.error());
  if (home->empty()) return zum::Fail(texts::kInboxNoHome);
  auto data = sys::AppDataDir();
  if (!data) return std::unexpected(data.error());
  return sys::path::Join({*data, "Corvane", "Inbox"});
}

Inbox::Inbox(InboxHooks hooks) : h_(std::move(hooks)) {}

Inbox::~Inbox() { Stop(); }

// Sleep comes before Poll, and its false after a cancel ends the task. A failed spawn is only
// logged, and then there is no polling.
void Inbox::StartPoller(std::chrono::milliseconds interval) {
  auto st = tasks_.Spawn([this, interval] {
    while (stop_.Sleep(interval)) Poll();
  });
  if (!st && h_.debugLog) h_.debugLog(st.error().message);
}

void Inbox::Stop() {
  // Cancel has to come first: the poller leaves its loop only when Sleep reports the cancel, and
  // Wait would otherwise not return.
  stop_.Cancel();
  tasks_.Wait();
}

// The caller holds mu_. Only items claimed in this poll compete, so a fresh claim beats what was
// already pending, whatever the file times say: with a.zip pending at time 900 and b.zip just
// claimed at time 500, b.zip stays.
std::vector<PendingItem> Inbox::keepLatestArrival(const std::string& pending, const std::vector<std::string>& claimed) {
  auto items = ListPendingItems(pending);
  const PendingItem* keep = nullptr;
  for (const auto& it : items)
    if (std::find(claimed.begin(), claimed.end(), it.name) != claimed.end() && (!keep || arrivedBefore(*keep, it)))
      keep = &it;
  // None of the claimed names is in the listing, so there is no winner and nothing is deleted.
  if (!keep) return items;
  for (const auto& it : items)
    if (&it != keep) removeEntry(pending, it.name, sys::FileKind::File);
  // Listed again because a removal can fail, and such an item is still pending.
  return ListPendingItems(pending);
}

void Inbox::Poll() {
  auto root = h_.root();
  if (!root) return;
  const std::string ready = sys::path::Join(*root, kReady), pending = sys::path::Join(*root, kPending);
  bool announce = false, emit = false;
  {
    // Covers the folder moves and notified_ together, so the page never lists "Pending" halfway
    // through a claim. hasWindow is called under this lock and must not call back into the inbox.
    std::lock_guard lk(mu_);
    makeLayout(*root);
    std::vector<std::string> claimed;
    if (auto entries = sys::ReadDir(ready)) {
      // Only a rename that worked counts as claimed; a file that could not be moved stays in
      // "Ready" and is tried again at the next poll.
      for (const auto& e : *entries)
        if (isInboxEntry(e) && sys::Rename(sys::path::Join(ready, e.name), sys::path::Join(pending, e.name), true))
          claimed.push_back(e.name);
    }
    auto items = claimed.empty() ? ListPendingItems(pending) : keepLatestArrival(pending, claimed);
    const bool window = h_.hasWindow && h_.hasWindow();
    if (!items.empty()) {
      const std::string& newest = items.back().name;
      // With a window open, a new a.zip announces once; later polls that still find a.zip only
      // emit. When the slot empties, one last emit goes out, and then notified_ is empty and the
      // polls fall silent.
      announce = window && newest != notified_;
      emit = window && !announce;
      // Stored even when there is no window, so this name does not bring a window forward in a
      // later poll.
      notified_ = newest;
    } else {
      emit = window && !notified_.empty();
      notified_.clear();
    }
    SweepWechatDone(sys::path::Join(*root, kDone));
  }
  if (announce && h_.showWindow) h_.showWindow();
  if ((announce || emit) && h_.emitShare) h_.emitShare();
}

std::string Inbox::PendingJSON() {
  nlohmann::ordered_json out;
  // Stays null when the root is unavailable or nothing is pending; the page gets an array only
  // when it has items.
  out["items"] = nullptr;
  if (auto root = h_.root()) {
    std::vector<PendingItem> items;
    {
      std::lock_guard lk(mu_);
      items = ListPendingItems(sys::path::Join(*root, kPending));
    }
    if (!items.empty()) {
      out["items"] = nlohmann::ordered_json::array();
      for (const auto& it : items) out["items"].push_back(PendingItemJSON(it));
    }
  }
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// "ok" is false only when there is no root. An unknown name or a failed move still answers true,
// and "remaining" tells the page what is left.
std::string Inbox::Dismiss(const std::string& name, bool actedOn) {
  nlohmann::ordered_json out;
  auto root = h_.root();
  if (!root) {
    out["ok"] = false;
    out["error"] = root.error().message;
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  const std::string pending = sys::path::Join(*root, kPending), done = sys::path::Join(*root, kDone);
  const std::string base = InboxBaseName(name);
  size_t remaining = 0;
  {
    std::lock_guard lk(mu_);
    (void)sys::MakeDirs(pending, 0700);
    (void)sys::MakeDirs(done, 0700);
    auto items = ListPendingItems(pending);
    // The name must match a listed entry exactly, so input from the page cannot reach a file
    // outside "Pending".
    bool listed = std::any_of(items.begin(), items.end(), [&](const PendingItem& it) { return it.name == base; });
    if (listed && actedOn) {
      const std::string target = sys::path::Join(done, base);
      if (sys::Rename(sys::path::Join(pending, base), target, true)) {
        // The finishing time orders "Done": the sweep keeps the ones finished last.
        if (h_.nowNs) (void)sys::SetModTime(target, h_.nowNs());
        SweepWechatDone(done);
      }
    } else if (listed) {
      removeEntry(pending, base, sys::FileKind::File);
    }
    // Counted from the folder after the change, so an item that could not be moved or deleted is
    // still included.
    remaining = ListPendingItems(pending).size();
  }
  if (h_.debugLog)
    h_.debugLog(fmt::format(fmt::runtime(actedOn ? texts::kLogInboxArchived : texts::kLogInboxDropped), base, remaining));
  if (h_.hasWindow && h_.hasWindow() && h_.emitShare) h_.emitShare();
  out["ok"] = true;
  out["remaining"] = remaining;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Inbox::ClearSlot() {
  if (h_.env && h_.env("ZUM_NO_SHARE_INBOX") == "1") return;
  auto root = h_.root();
  if (!root) return;
  size_t remaining = 0;
  {
    std::lock_guard lk(mu_);
    const std::string pending = sys::path::Join(*root, kPending);
    for (const auto& it : ListPendingItems(pending)) removeEntry(pending, it.name, sys::FileKind::File);
    remaining = ListPendingItems(pending).size();
    // Forgetting the name lets the next item be announced even if it is called the same as one
    // cleared here.
    notified_.clear();
  }
  if (remaining > 0 && h_.debugLog) h_.debugLog(fmt::format(fmt::runtime(texts::kLogInboxSlotLeft), remaining));
}

zum::Result<OpenedItem> Inbox::OpenPending(const std::string& name) {
  auto root = h_.root();
  if (!root) return std::unexpected(root.error());
  const std::string pending = sys::path::Join(*root, kPending);
  const std::string base = InboxBaseName(name);
  // Held from the listing through the open, so no poll or dismissal can take the file away in
  // between.
  std::lock_guard lk(mu_);
  auto items = ListPendingItems(pending);
  auto it = std::find_if(items.begin(), items.end(), [&](const PendingItem& i) { return i.name == base; });
  if (base.empty() || it == items.end()) return zum::Fail(texts::kInboxNotPending);
  auto file = sys::FileReader::Open(sys::path::Join(pending, base));
  if (!file) {
    if (sys::IsNotExist(file.error())) return zum::Fail(texts::kInboxNotPending);
    return std::unexpected(file.error());
  }
  // A link that leads elsewhere is answered like a missing item, so its target is not handed out.
  if (!isItself(pending, base, *file)) return zum::Fail(texts::kInboxNotPending);
  // Copied out because items ends with this call. The copy keeps the listed size and "ts", while
  // mtime_ns and length come from the open file and describe what will be read.
  PendingItem item = *it;
  auto info = file->Stat();
  if (!info) return std::unexpected(info.error());
  item.mtime_ns = info->mtime_ns;
  return OpenedItem{std::move(item), std::move(*file), static_cast<uint64_t>(info->size)};
}

}  // namespace desktop

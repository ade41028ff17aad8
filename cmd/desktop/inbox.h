#pragma once
// The share inbox: other programs drop a shared file or a chat-record archive into "Ready";
// the poller claims it into "Pending" (one item at a time, the latest arrival wins), tells the
// page, and the page finishes it into "Done" or drops it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/cancel.h"
#include "pkg/base/error.h"
#include "pkg/base/taskgroup.h"
#include "pkg/sys/fileio.h"
#include "pkg/sys/path.h"

namespace desktop {

enum class InboxKind { None, File, Wechat };

struct InboxEntry {
  InboxKind kind = InboxKind::None;
  std::string display;  // shared files only
};

// What a name in an inbox folder is: "share-…" a shared file (display name after the first
// "~" of the rest, when there is one), else "….zip" in any case a chat record, else nothing.
InboxEntry ClassifyInboxEntry(std::string_view name);

// The file name that a name from the page stands for: trimmed, after the last separator ("/",
// and on Windows "\" and a drive prefix). Empty when nothing usable is left.
std::string InboxBaseName(std::string_view given, sys::path::Flavor f = sys::path::kNative);

struct PendingItem {
  std::string name;
  InboxKind kind = InboxKind::None;
  std::string display;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::string ts;  // UTC, whole seconds, "Z"
};
nlohmann::ordered_json PendingItemJSON(const PendingItem& item);

// The inbox entries of dir (regular files with names that JSON carries unchanged), oldest
// "ts" first, equal times in name order. A folder that cannot be read lists nothing.
std::vector<PendingItem> ListPendingItems(const std::string& dir);

// Leaves the ten newest entries of dir (files, links and empty folders are removed; a removal
// that fails still counts).
void SweepWechatDone(const std::string& dir);

struct InboxHooks {
  // The inbox root; an error when there is no home folder.
  std::function<zum::Result<std::string>()> root;
  std::function<std::string(const char*)> env;
  std::function<void(const std::string& line)> debugLog;
  // The window: whether there is one, bringing it forward (which emits "wechat-share"),
  // and emitting "wechat-share" alone.
  std::function<bool()> hasWindow;
  std::function<void()> showWindow;
  std::function<void()> emitShare;
  // Now, as nanoseconds since 1970 UTC: an item finished into "Done" gets this time.
  std::function<int64_t()> nowNs;
};

// The root that the running program uses: the application-data folder + "Corvane/Inbox",
// none without a home folder.
zum::Result<std::string> WechatInboxBase();

// An item of "Pending" picked for an action, its file opened.
struct OpenedItem {
  PendingItem item;
  sys::FileReader file;
  uint64_t length = 0;  // of the open file
};

class Inbox {
 public:
  explicit Inbox(InboxHooks hooks);
  ~Inbox();  // ends the poller
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // One poll: claim what is ready, keep the latest arrival, tell the page, sweep "Done".
  void Poll();
  // Polls every interval (the first poll after one interval) until Stop.
  void StartPoller(std::chrono::milliseconds interval);
  void Stop();

  // {"items": [...]} or {"items": null}.
  std::string PendingJSON();
  // Finishes the named item: into "Done" when acted on, else deleted.
  std::string Dismiss(const std::string& name, bool actedOn);
  // Empties "Pending" unless ZUM_NO_SHARE_INBOX is "1".
  void ClearSlot();
  // The named item of "Pending" with its file open, or a text for the user.
  zum::Result<OpenedItem> OpenPending(const std::string& name);

 private:
  std::vector<PendingItem> keepLatestArrival(const std::string& pending, const std::vector<std::string>& claimed);

  InboxHooks h_;
  std::mutex mu_;          // folders and notified_
  std::string notified_;   // the pending item last announced
  zum::Context stop_;
  zum::TaskGroup tasks_;   // last: the poller uses everything above
};

}  // namespace desktop

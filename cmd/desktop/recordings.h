#pragma once
// Meeting recordings handed over by a finished screen publication: uploaded into the platform's
// library and attached to their meeting. A journal beside the token file remembers each one
// until it is attached, so that the next start tries again; the ones that must not be uploaded
// stay in it as the tray's to-do. Every step goes to a log beside the journal.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/desktop/platform.h"
#include "pkg/base/error.h"
#include "pkg/sys/fileio.h"
#include "pkg/sys/http.h"

namespace desktop {

// The largest recording that is uploaded.
inline constexpr uint64_t kVideoUploadLimit = 209715200;
// A log above this size is moved aside before the next line.
inline constexpr int64_t kVideoLogRotateAbove = 1048576;
// Temporary journal files at least this old are left over from an ended writer.
inline constexpr std::chrono::seconds kVideoTempStale{60};

// Whether a recording file is a complete MP4; the reason is empty exactly when it is.
struct RecordingVerdict {
  bool complete = false;
  int64_t size = 0;
  std::string reason;
};

// One journal entry; an entry with a reason is never retried, only shown as a to-do.
struct videoJob {
  int64_t meeting_id = 0;
  std::string path;
  std::string at;      // local time of the hand-over, RFC 3339 with the offset
  std::string reason;  // left out of the file when empty
  bool operator==(const videoJob&) const = default;
};

// Two-space indentation, keys in their fixed order, no final line end.
std::string EncodeVideoJournal(const std::vector<videoJob>& jobs);
// A JSON array of entries (null counts as none); anything else is an error.
zum::Result<std::vector<videoJob>> DecodeVideoJournal(std::string_view text);

// The tray row's title and tooltip for the to-do (count, text); both empty when count <= 0.
std::pair<std::string, std::string> videoTodoSummary(int count, const std::string& text, const std::string& logPath);
// White space runs made one blank, the ends trimmed, cut to 80 characters followed by "…".
std::string shortReason(std::string_view reason);

// Uploads size bytes of the open file into the library under the path's base name; the node id.
zum::Result<int64_t> uploadSharedFile(const Platform& platform, const PlatformCreds& to, const std::string& path,
                                      const sys::FileReader& file, uint64_t size);
// Attaches the stored file to the meeting.
zum::Status attachMeetingVideo(const Platform& platform, const PlatformCreds& to, int64_t meetingId, int64_t nodeId);

struct RecordingDeps {
  std::function<std::string(const char*)> env;
  // The device token file; the journal and the log lie in its folder.
  std::function<std::string()> tokenFile;
  // The platform host of the settings, as stored.
  std::function<std::string()> platformHost;
  std::function<RecordingVerdict(const std::string& path)> mp4Complete;
  HttpFunc http;
  std::function<void(const std::string& title, const std::string& text)> notify;
  std::function<std::string()> brand;
  // Shows the to-do's title and tooltip in the tray, when there is one.
  std::function<void(const std::string& title, const std::string& tooltip)> showTodo;
  // One message for the process log on standard error.
  std::function<void(const std::string& message)> stderrLog;
  std::function<std::chrono::system_clock::time_point()> now;  // the system clock when empty
};

class Recordings {
 public:
  explicit Recordings(RecordingDeps deps);

  std::string JournalPath();
  std::string LogPath();

  // Uploads and attaches a handed-over recording; true when both succeeded. Without notify a
  // failure is only logged (the start's retry sends one notification for all).
  bool uploadMeetingRecording(int64_t meetingId, const std::string& path);
  bool uploadMeetingRecordingOpts(int64_t meetingId, const std::string& path, bool notify);
  // Tries every entry without a reason again (once, at start).
  void retryPendingRecordings();

  // The to-do: number of entries and a text about the first one.
  std::pair<int, std::string> videoPending();
  // The tray row for the current journal.
  std::pair<std::string, std::string> TodoRow();
  void refreshVideoTodo();

  // Writes the message to standard error and to the log.
  void videoLogf(const std::string& message);

  std::vector<videoJob> loadVideoJournal();
  void journalAdd(int64_t meetingId, const std::string& path);
  void journalMark(const std::string& path, const std::string& reason);
  void journalDone(const std::string& path);
  void sweepJournalTemps();

 private:
  enum class JournalRead { Fine, Unreadable, Unparsable };
  struct Loaded {
    std::vector<videoJob> jobs;
    JournalRead read = JournalRead::Fine;
  };
  Loaded loadLocked();
  void saveVideoJournalLocked(const std::vector<videoJob>& jobs, JournalRead read);
  template <class Change>
  void changeJournal(Change change);
  void videoFail(int64_t meetingId, const std::string& path, const std::string& reason);
  void videoFailQuiet(int64_t meetingId, const std::string& path, const std::string& reason);
  std::chrono::system_clock::time_point now();
  std::string folder();

  RecordingDeps d_;
  Platform platform_;
  std::mutex journalMu_;  // every load-change-save and the sweep
  std::mutex logMu_;      // rotation and append
};

}  // namespace desktop

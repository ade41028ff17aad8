/*
 * Checks a finished recording, uploads it, attaches the stored node to its meeting and keeps a
 * JSON journal of what is still owed. An entry is added before the upload and removed after the
 * attach, so retryPendingRecordings finds an interrupted or failed try again; an entry with a
 * reason is skipped there and stays as a to-do. Journal changes run load, change and save under
 * journalMu_. videoLogf locks only logMu_, so it may be called with journalMu_ held, whereas
 * refreshVideoTodo reads the journal and must be called without it.
 */
#include "cmd/desktop/recordings.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/desktop/texts.h"
#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "pkg/sys/appendfile.h"
#include "pkg/sys/dir.h"
#include "pkg/sys/fileops.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/host.h"
#include "pkg/sys/path.h"

namespace desktop {

namespace {

using json = nlohmann::ordered_json;

// Times are cut to the whole second first, so the journal and the log carry no finer detail.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  return text::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(t));
}

int64_t nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The host without a scheme and surrounding white space.
std::string bareHost(std::string_view stored) {
  std::string_view h = text::Trim(stored);
  for (std::string_view scheme : {"https://", "http://"}) {
    if (h.starts_with(scheme)) {
      h.remove_prefix(scheme.size());
      break;
    }
  }
  return trimmed(h);
}

// Exactly 200 is success. Any other status, an unfollowed redirect included, becomes an error that
// carries the status and the trimmed reply.
zum::Result<std::string> replyText(const zum::Result<sys::HttpResponse>& r) {
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return zum::Fail(fmt::format(fmt::runtime(texts::kVideoHTTPStatus), r->status, trimmed(r->body)));
  return r->body;
}

}  // namespace

// ---- journal format ----

std::string EncodeVideoJournal(const std::vector<videoJob>& jobs) {
  json a = json::array();
  for (const auto& j : jobs) {
    json e = {{"meeting_id", j.meeting_id}, {"path", j.path}, {"at", j.at}};
    if (!j.reason.empty()) e["reason"] = j.reason;
    a.push_back(std::move(e));
  }
  // Invalid UTF-8 in a string is written as the replacement character; the default handler would
  // throw.
  return a.dump(2, ' ', false, json::error_handler_t::replace);
}

zum::Result<std::vector<videoJob>> DecodeVideoJournal(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception& e) {
    return zum::Fail(e.what());
  }
  std::vector<videoJob> out;
  // An empty vector and a null document mean the same: no entries.
  if (doc.is_null()) return out;
  if (!doc.is_array()) return zum::Fail(texts::kVideoJournalNotArray);
  for (const auto& e : doc) {
    // A null element still counts as an entry, with meeting 0 and empty strings.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return zum::Fail(texts::kVideoJournalNotArray);
    // Missing and null keys keep these defaults, and unknown keys are ignored. A value of the
    // wrong type fails the whole document.
    videoJob j;
    if (auto it = e.find("meeting_id"); it != e.end() && !it->is_null()) {
      // The parser stores non-negative integers as unsigned, so 9223372036854775808 passes the
      // integer test and would not fit int64_t. The upper bound refuses it; 3.0 and "3" already
      // fail the integer test.
      bool fits = it->is_number_integer() &&
                  (!it->is_number_unsigned() || it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()));
      if (!fits) return zum::Fail("meeting_id: not a 64-bit integer: " + it->dump());
      j.meeting_id = it->get<int64_t>();
    }
    for (auto [key, field] : {std::pair{"path", &j.path}, {"at", &j.at}, {"reason", &j.reason}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return zum::Fail(std::string(key) + ": not a string: " + it->dump());
      *field = it->get<std::string>();
    }
    out.push_back(std::move(j));
  }
  return out;
}

// ---- texts ----

std::pair<std::string, std::string> videoTodoSummary(int count, const std::string& text, const std::string& logPath) {
  if (count <= 0) return {};
  std::string title = fmt::format(fmt::runtime(texts::kVideoTodoTitle), count);
  std::string tip = texts::kVideoTodoTip + logPath;
  if (!text.empty()) tip += texts::kVideoTodoLatest + text;
  return {title, tip};
}

// Works in two passes: the first joins the visible characters with single blanks, the second finds
// the cut.
std::string shortReason(std::string_view reason) {
  std::string joined;
  size_t i = 0;
  bool blank = false;
  while (i < reason.size()) {
    size_t n = text::DecodeUTF8(reason, i).second;
    std::string_view piece = reason.substr(i, n);
    i += n;
    if (text::Trim(piece).empty()) {
      blank = true;
      continue;
    }
    // A blank is held back until the next visible character arrives, and dropped when nothing
    // precedes it. That trims both ends: "  a \n b " gives "a b".
    if (blank && !joined.empty()) joined += ' ';
    blank = false;
    joined += piece;
  }
  size_t chars = 0, at = 0;
  // The limit counts decoded characters, not bytes, so the cut cannot split one. Text of exactly
  // 80 characters ends the loop with at == joined.size() and gets no "…".
  while (at < joined.size() && chars < 80) {
    at += text::DecodeUTF8(joined, at).second;
    chars++;
  }
  if (at < joined.size()) return joined.substr(0, at) + "…";
  return joined;
}

// ---- platform requests ----

zum::Result<int64_t> uploadSharedFile(const Platform& platform, const PlatformCreds& to, const std::string& path,
                                      const sys::FileReader& file, uint64_t size) {
  // The platform sees only the base name, escaped because it may hold blanks, "&" or non-ASCII
  // characters.
  auto body = replyText(platform.PostFile(
      to, "/api/local/share-file?name=" + QueryEscape(sys::path::Base(path)) + "&mime=" + QueryEscape("video/mp4"), file, size,
      std::chrono::minutes(30)));
  if (!body) return std::unexpected(body.error());
  try {
    json doc = json::parse(*body);
    if (doc.is_object()) {
      auto it = doc.find("nodeId");
      // A parsed non-negative id is stored as unsigned and so takes the second test, which also
      // refuses values too large for int64_t. Zero counts as no id in both.
      if (it != doc.end() && it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() != 0)
        return it->get<int64_t>();
      if (it != doc.end() && it->is_number_unsigned() && it->get<uint64_t>() != 0 &&
          it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(it->get<uint64_t>());
    }
  } catch (const std::exception&) {
  }
  // Malformed JSON, a reply of another shape and an unusable nodeId all end here, with the reply
  // text in the message.
  return zum::Fail(fmt::format(fmt::runtime(texts::kVideoReplyUnreadable), trimmed(*body)));
}

// The reply's content is not looked at; status 200 is enough.
zum::Status attachMeetingVideo(const Platform& platform, const PlatformCreds& to, int64_t meetingId, int64_t nodeId) {
  auto body = replyText(platform.PostJSON(to, "/api/local/meetings/" + std::to_string(meetingId) + "/video-attach",
                                          json{{"node_id", nodeId}}.dump(), std::chrono::seconds(60)));
  if (!body) return std::unexpected(body.error());
  return zum::Ok();
}

// ---- the recordings ----

Recordings::Recordings(RecordingDeps deps)
    : d_(std::move(deps)),
      platform_(PlatformDeps{d_.env, d_.http, [](const std::string& p) { return sys::ReadFile(p); }, d_.tokenFile}) {}

std::chrono::system_clock::time_point Recordings::now() { return d_.now ? d_.now() : std::chrono::system_clock::now(); }

// The path is asked for on each call, so the journal and the log follow the token file if it
// moves.
std::string Recordings::folder() { return sys::path::Dir(d_.tokenFile()); }
std::string Recordings::JournalPath() { return sys::path::Join(folder(), texts::kVideoJournalName); }
std::string Recordings::LogPath() { return sys::path::Join(folder(), texts::kVideoLogName); }

void Recordings::videoLogf(const std::string& message) {
  std::string line = texts::kVideoLogPrefix + message;
  // Standard error comes first, so the message still gets out when the folder or the log cannot be
  // written.
  if (d_.stderrLog) d_.stderrLog(line);
  // Held from the size check to the append, so two threads cannot both move the log aside.
  std::lock_guard lk(logMu_);
  if (!sys::MakeDirs(folder(), 0700)) return;
  std::string log = LogPath();
  // The size is checked before the line is added, so a log may pass the limit by its last line.
  // One older log is kept, under ".1".
  if (auto info = sys::Lstat(log); info && info->size > kVideoLogRotateAbove) (void)sys::Rename(log, log + ".1", true);
  (void)sys::AppendFile(log, rfc3339(now()) + " " + message + "\n", 0600);
}

// -- journal --

Recordings::Loaded Recordings::loadLocked() {
  std::string path = JournalPath();
  auto data = sys::ReadFile(path);
  if (!data) {
    if (sys::IsNotExist(data.error())) return {};
    videoLogf(fmt::format(fmt::runtime(texts::kVideoJournalUnreadable), path, data.error().message));
    return {{}, JournalRead::Unreadable};
  }
  auto jobs = DecodeVideoJournal(*data);
  if (!jobs) {
    videoLogf(fmt::format(fmt::runtime(texts::kVideoJournalUnparsable), path, jobs.error().message));
    return {{}, JournalRead::Unparsable};
  }
  return {std::move(*jobs), JournalRead::Fine};
}

// Call with journalMu_ held, passing the read state that came with the jobs. Failures are logged
// and not returned, so a caller cannot tell that its change was not stored.
void Recordings::saveVideoJournalLocked(const std::vector<videoJob>& jobs, JournalRead read) {
  std::string path = JournalPath();
  // The file a person is asked to look at is never destroyed by a save.
  if (read == JournalRead::Unreadable) {
    videoLogf(fmt::format(fmt::runtime(texts::kVideoJournalNotReplaced), path));
    return;
  }
  if (read == JournalRead::Unparsable) {
    // The time in nanoseconds gives each unparsable file a name of its own. If the rename fails,
    // the save is given up and the file stays in place.
    std::string aside = path + ".bad-" + std::to_string(nanos(now()));
    if (auto st = sys::Rename(path, aside, false); !st) {
      videoLogf(fmt::format(fmt::runtime(texts::kVideoJournalKeepAsideFailed), path, st.error().message));
      return;
    }
    videoLogf(fmt::format(fmt::runtime(texts::kVideoJournalKeptAside), path, aside));
  }
  // An empty journal is stored as no file at all, so one that is already missing is no failure.
  if (jobs.empty()) {
    if (auto st = sys::Remove(path); !st && !sys::IsNotExist(st.error()))
      videoLogf(fmt::format(fmt::runtime(texts::kVideoJournalDeleteFailed), path, st.error().message));
    return;
  }
  std::string data;
  try {
    data = EncodeVideoJournal(jobs);
  } catch (const std::exception& e) {
    videoLogf(fmt::format(fmt::runtime(texts::kVideoJournalEncodeFailed), e.what()));
    return;
  }
  if (auto st = sys::MakeDirs(folder(), 0700); !st) {
    videoLogf(fmt::format(fmt::runtime(texts::kVideoJournalMkdirFailed), folder(), st.error().message));
    return;
  }
  // The process id and the time keep writers apart. sweepJournalTemps finds these files by the
  // ".tmp." part, so both places must change together.
  std::string temp = path + ".tmp." + std::to_string(sys::ProcessID()) + "." + std::to_string(nanos(now()));
  // Create, write and close share one result, so a failure in any of them leads to the same
  // clean-up. Close is checked because a write error may show only there.
  zum::Status written = [&]() -> zum::Status {
    auto w = sys::FileWriter::CreateNew(temp, 0600);
    if (!w) return std::unexpected(w.error());
    if (auto st = w->Write(data); !st) return st;
    return w->Close();
  }();
  if (!written) {
    (void)sys::Remove(temp);
    videoLogf(fmt::format(fmt::runtime(texts::kVideoJournalWriteFailed), temp, written.error().message));
    return;
  }
  // The file takes the journal's name only once it is written and closed, so a failed write leaves
  // the previous journal as it was.
  if (auto st = sys::Rename(temp, path, true); !st) {
    (void)sys::Remove(temp);
    videoLogf(fmt::format(fmt::runtime(texts::kVideoJournalRenameFailed), temp, path, st.error().message));
  }
}

// Returns a copy and releases the lock, so callers may change the journal while they walk through
// the result.
std::vector<videoJob> Recordings::loadVideoJournal() {
  std::lock_guard lk(journalMu_);
  return loadLocked().jobs;
}

// The callback returns whether to save; false leaves the file untouched. It runs with journalMu_
// held, which is not recursive, so it must not call a method that locks the journal. After a
// failed read it sees an empty list.
template <class Change>
void Recordings::changeJournal(Change change) {
  std::lock_guard lk(journalMu_);
  Loaded j = loadLocked();
  if (!change(j.jobs)) return;
  saveVideoJournalLocked(j.jobs, j.read);
}

// The meeting and the path together identify an entry. A repeated add, as in each retry, keeps the
// first one's time and reason.
void Recordings::journalAdd(int64_t meetingId, const std::string& path) {
  changeJournal([&](std::vector<videoJob>& jobs) {
    for (const auto& j : jobs)
      if (j.meeting_id == meetingId && j.path == path) return false;
    jobs.push_back({meetingId, path, rfc3339(now()), {}});
    return true;
  });
}

// Matches by path alone, so entries of several meetings for one file all get the reason. The
// journal is saved even when nothing matched.
void Recordings::journalMark(const std::string& path, const std::string& reason) {
  changeJournal([&](std::vector<videoJob>& jobs) {
    for (auto& j : jobs)
      if (j.path == path) j.reason = reason;
    return true;
  });
}

// Removes the path's entries for all meetings. When the last one goes, the save deletes the
// journal file.
void Recordings::journalDone(const std::string& path) {
  changeJournal([&](std::vector<videoJob>& jobs) {
    std::erase_if(jobs, [&](const videoJob& j) { return j.path == path; });
    return true;
  });
}

void Recordings::sweepJournalTemps() {
  // The lock keeps this object's own save from having a temporary file open during the sweep.
  std::lock_guard lk(journalMu_);
  auto entries = sys::ReadDir(folder());
  if (!entries) return;
  const std::string prefix = std::string(texts::kVideoJournalName) + ".tmp.";
  const int64_t at = nanos(now());
  for (const auto& e : *entries) {
    // An entry without file information has no known age and is left alone.
    if (!e.name.starts_with(prefix) || !e.has_info) continue;
    std::string path = sys::path::Join(folder(), e.name);
    auto age = std::chrono::nanoseconds(at - e.mtime_ns);
    // A younger file may belong to another process that is still writing. At exactly 60 s it is
    // removed; a time in the future gives a negative age and counts as fresh.
    if (age >= kVideoTempStale) {
      if (auto st = sys::Remove(path); !st)
        videoLogf(fmt::format(fmt::runtime(texts::kVideoTempSweepFailed), path, st.error().message));
      else videoLogf(fmt::format(fmt::runtime(texts::kVideoTempSwept), path));
    } else {
      // Rounding is for the log only: a file aged 59.6 s is logged as 60 s and still kept.
      auto whole = std::chrono::round<std::chrono::seconds>(age);
      videoLogf(fmt::format(fmt::runtime(texts::kVideoTempFresh), path, text::FormatDuration(whole)));
    }
  }
}

// -- uploads --

void Recordings::videoFail(int64_t meetingId, const std::string& path, const std::string& reason) {
  videoLogf(fmt::format(fmt::runtime(texts::kVideoFailLog), meetingId, path, reason));
  // The notice gets the shortened reason; the log line above has it in full.
  if (d_.notify)
    d_.notify(d_.brand(), texts::kVideoDoneNoticeHead + std::to_string(meetingId) + texts::kVideoFailNotice +
                              shortReason(reason) + texts::kVideoFileStays);
  refreshVideoTodo();
}

// Leaves out the notification, but the tray's to-do is still brought up to date.
void Recordings::videoFailQuiet(int64_t meetingId, const std::string& path, const std::string& reason) {
  videoLogf(fmt::format(fmt::runtime(texts::kVideoFailQuietLog), meetingId, path, reason));
  refreshVideoTodo();
}

bool Recordings::uploadMeetingRecording(int64_t meetingId, const std::string& path) {
  return uploadMeetingRecordingOpts(meetingId, path, true);
}

bool Recordings::uploadMeetingRecordingOpts(int64_t meetingId, const std::string& path, bool notify) {
  // Returns false in every case, so each failing step below can report and leave in one statement.
  auto report = [&](const std::string& reason) {
    if (notify) videoFail(meetingId, path, reason);
    else videoFailQuiet(meetingId, path, reason);
    return false;
  };
  // Checked before journalAdd, so an incomplete hand-over is reported without entering the
  // journal.
  RecordingVerdict verdict = d_.mp4Complete(path);
  if (!verdict.complete) return report(texts::kVideoNotComplete + verdict.reason);
  // From here on a crash or a failure leaves an entry that the next start can pick up.
  journalAdd(meetingId, path);

  // What is checked against the limit and sent is the file as opened here.
  auto file = sys::FileReader::Open(path);
  if (!file) return report(texts::kVideoUploadFailed + file.error().message);
  auto info = file->Stat();
  if (!info) return report(texts::kVideoUploadFailed + info.error().message);
  const uint64_t size = info->size;
  // A file of exactly 209715200 bytes is uploaded; one byte more is refused. The mark keeps it
  // from being retried, unlike the other failures here, which leave the reason empty. It comes
  // before report, whose to-do refresh reads the journal.
  if (size > kVideoUploadLimit) {
    journalMark(path, fmt::format(fmt::runtime(texts::kVideoOverLimitMark), size, kVideoUploadLimit));
    return report(fmt::format(fmt::runtime(texts::kVideoOverLimit), size, kVideoUploadLimit));
  }

  // Host and token are read for each upload, so a change of either applies to the next try.
  std::string host = bareHost(d_.platformHost());
  if (host.empty()) return report(texts::kVideoNoHost);
  const PlatformCreds to{host, platform_.Token()};
  if (to.token.empty()) return report(texts::kVideoNoToken);
  videoLogf(fmt::format(fmt::runtime(texts::kVideoUploadStart), meetingId, path, size));

  auto node = uploadSharedFile(platform_, to, path, *file, size);
  // The reader had to stay open during the upload; the attach needs only the node id.
  file->Close();
  if (!node) return report(texts::kVideoUploadFailed + node.error().message);
  // The entry stays without a reason, so the next retry begins again with the upload.
  if (auto st = attachMeetingVideo(platform_, to, meetingId, *node); !st)
    return report(fmt::format(fmt::runtime(texts::kVideoAttachFailed), *node, st.error().message));

  // Runs only after both requests succeeded, and before the refresh, so the to-do no longer counts
  // this recording.
  journalDone(path);
  videoLogf(fmt::format(fmt::runtime(texts::kVideoAttached), meetingId, *node, size, path));
  refreshVideoTodo();
  if (notify && d_.notify)
    d_.notify(d_.brand(), texts::kVideoDoneNoticeHead + std::to_string(meetingId) + texts::kVideoDoneNotice + path +
                              texts::kVideoDeletable);
  return true;
}

void Recordings::retryPendingRecordings() {
  sweepJournalTemps();
  int failures = 0;
  // The loop walks a copy, so the calls below may remove or mark entries.
  for (const auto& job : loadVideoJournal()) {
    if (!job.reason.empty()) continue;
    if (!sys::Stat(job.path)) {
      videoLogf(fmt::format(fmt::runtime(texts::kVideoRetryGone), job.path));
      // With the file gone there is nothing left to upload, so the entry is dropped without
      // counting as a failure.
      journalDone(job.path);
      continue;
    }
    RecordingVerdict verdict = d_.mp4Complete(job.path);
    if (verdict.complete) {
      // The call is made without notify, so failures are counted for the single notice after the
      // loop. A file over the limit counts too.
      if (uploadMeetingRecordingOpts(job.meeting_id, job.path, false)) journalDone(job.path);
      else failures++;
      continue;
    }
    videoLogf(fmt::format(fmt::runtime(texts::kVideoRetryIncomplete), job.path, verdict.reason));
    // The mark turns the entry into a to-do, so later starts skip it. It is not part of the
    // failure count.
    journalMark(job.path, texts::kVideoIncompleteMark + verdict.reason);
  }
  if (failures > 0 && d_.notify) d_.notify(d_.brand(), fmt::format(fmt::runtime(texts::kVideoRetryNotice), failures));
  refreshVideoTodo();
}

// -- the to-do --

std::pair<int, std::string> Recordings::videoPending() {
  auto jobs = loadVideoJournal();
  if (jobs.empty()) return {0, ""};
  std::string text = jobs[0].path;
  if (!jobs[0].reason.empty()) text += "（" + jobs[0].reason + "）";
  if (jobs.size() > 1) text += fmt::format(fmt::runtime(texts::kVideoPendingMore), jobs.size() - 1);
  return {static_cast<int>(jobs.size()), text};
}

std::pair<std::string, std::string> Recordings::TodoRow() {
  auto [count, text] = videoPending();
  return videoTodoSummary(count, text, LogPath());
}

void Recordings::refreshVideoTodo() {
  if (!d_.showTodo) return;
  auto [title, tip] = TodoRow();
  // With an empty journal both strings are empty and are still passed on, so the receiver learns
  // that nothing is pending.
  d_.showTodo(title, tip);
}

}  // namespace desktop

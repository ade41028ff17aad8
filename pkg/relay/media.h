#pragma once
// Screen publishing, the stop of a share with its recording, and meeting audio: shared inside
// the module and with its tests.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/taskgroup.h"
#include "pkg/relay/record_sink.h"
#include "pkg/sys/fileio.h"
#include "pkg/sys/process.h"
#include "pkg/sys/supervised.h"

namespace relay {

// The payload of "screen-publish".
struct screenPublishReq {
  std::string url{}, token{};
  int64_t meeting_id = 0;
  int64_t empty_exit_secs = 0;
  std::string source_kind{};
  int64_t source_id = 0;
  std::string record_path{};
  int64_t record_fps = 0;
  bool record = false;
};
// {"ok": false, "error": error}: every failure after a valid payload.
std::string failReply(std::string_view error);

zum::Result<screenPublishReq> decodePublishReq(std::string_view payload);
// The first check that the request fails, as its reply text; nullopt when it passes.
std::optional<std::string> checkPublishReq(const screenPublishReq& req);
std::vector<std::string> pubArgs(const std::string& recordPath, const screenPublishReq& req);
// The fields of s joined by single blanks, cut at 300 bytes (whole characters) with "…",
// behind "： "; "" stays "".
std::string tailOf(std::string_view s);

// The text of a wait's result: "exit status N" or the wait's error.
std::string waitText(const zum::Result<int64_t>& r);

// How a process that we started is ended; tests put in recorders.
struct processEnds {
  std::function<void(sys::Process&)> ask;    // plain taskkill / SIGTERM
  std::function<void(sys::Process&)> force;  // taskkill /T /F / SIGKILL to the group
  std::function<void(sys::Process&)> own;   // through our own handle: Job Object / group
};
processEnds defaultProcessEnds();

// The waits of this part of the module, shortened by tests.
struct mediaWaits {
  std::chrono::milliseconds warmup{8000};
  std::chrono::milliseconds sourcesLimit{10000};
  std::chrono::milliseconds artifactLimit{3000};
  std::chrono::milliseconds artifactPoll{200};
  std::chrono::milliseconds noRecordPause{300};
  std::chrono::milliseconds forcedGrace{1000};   // after the forced taskkill, before our own end
  std::chrono::milliseconds ownEndLimit{10000};  // for the end through our own handle
  std::chrono::milliseconds audioCheck{600};
  std::chrono::milliseconds audioPoll{50};
  std::chrono::milliseconds audioLimit{800};
  std::chrono::milliseconds outputDrain{2000};   // for the standard error of a process that ended
};

// Replaces the waits and the ends (an empty function keeps the default one); every call
// replaces what an earlier one set.
void setMediaForTest(const mediaWaits& waits, processEnds ends);
struct mediaConfig {
  mediaWaits waits;
  processEnds ends;
};
mediaConfig mediaNow();  // a copy of the waits and ends in force

// Ends a started process for sure: the forced end, then (still running after the grace) our
// own. Nothing happens to a process seen to end.
void forceEnd(sys::Supervised& p);

// Starts glimcast with its two output tails fed for its whole life.
zum::Result<std::shared_ptr<sys::Supervised>> startPublisher(const sys::ProcessSpec& spec);
// true: the process ended within d (its outputs then read to the end, or for a while).
bool warmupEnded(sys::Supervised& p, std::chrono::milliseconds d);

// --- recordings ---
std::string resolveRecordPath(const screenPublishReq& req, std::chrono::system_clock::time_point now);
std::string defaultRecordName(int64_t meetingId, std::chrono::system_clock::time_point now);
MP4Verdict artifactDetail(const std::string& path);
struct atomScan {
  bool ftyp = false, moov = false;
};
zum::Result<atomScan> scanTopAtoms(const sys::FileReader& f);
std::pair<bool, int64_t> waitRecordArtifact(const std::string& path, std::chrono::milliseconds limit);
void handOffRecording(const std::string& path, int64_t meetingId);
RecordSink currentRecordSink();

// The running publication, guarded by mu (the publish mutex).
struct publishSlot {
  std::mutex mu;
  std::shared_ptr<sys::Supervised> cap;
  std::string path;
};
publishSlot& publication();
// The owner of the hand-off tasks and the audio watchers; they may outlive every request.
zum::TaskGroup& mediaTasks();

struct stopResult {
  std::string path;
  bool has_record = false;
  int64_t bytes = 0;
};
// The caller holds the publish mutex.
stopResult stopCurrentLocked();

zum::Result<std::string> handleScreenPublish(std::string_view payload);
zum::Result<std::string> handleScreenPublishStop(std::string_view payload);
zum::Result<std::string> handleScreenSources(std::string_view payload);
// The reply of the source list from glimcast's run.
std::string sourcesReply(const zum::Result<sys::RunResult>& run);

// --- meeting audio ---
std::optional<std::string> audiotapPath();
bool stopMeetingAudioLocked();
zum::Result<std::string> handleMeetingAudio(std::string_view payload);
zum::Result<std::string> handleMeetingAudioStop(std::string_view payload);

// Waits until every hand-off and audio watcher has ended (tests).
void waitMediaTasksForTest();

}  // namespace relay

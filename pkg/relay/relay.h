#pragma once
// Capability requests: the service that dispatches an op to its handler and keeps the ops'
// state, the console summaries of a request and the capability list announced to the
// platform.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/cua/cua.h"
#include "pkg/jobs/jobs.h"
#include "pkg/relay/record_sink.h"
#include "pkg/shotcap/shotcap.h"
#include "pkg/sys/process.h"
#include "pkg/sys/supervised.h"

namespace relay {

// A handler takes the payload's raw JSON text ("" when the frame has none) and answers JSON
// text or an error, whose message goes back to the platform unchanged. Handlers run in the
// task of their request, several at a time.
using Handler = std::function<zum::Result<std::string>(std::string_view payload)>;

// The console line of a request ("" when none is printed) and of its result.
std::string OpSummary(std::string_view op, std::string_view payload);
std::string ResultSummary(std::string_view op, std::string_view result);

// The features announced in the "hello" frame, looked up anew at each call.
std::vector<std::string> Capabilities();

// The capture hook of the screenshot op: freezes the desktop before the screenshot program
// starts (zum-desktop passes shotcap::Capture); without it screenshots take the system's
// snipping tool.
using ScreenCaptureFunc = std::function<zum::Result<std::vector<shotcap::FrozenShot>>()>;

// The waits of the media ops (screen publishing, its recording, meeting audio); tests shorten
// them.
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

// How a media process that we started is ended; tests put in recorders. An empty function
// is the default one.
struct processEnds {
  std::function<void(sys::Process&)> ask;    // plain taskkill / SIGTERM
  std::function<void(sys::Process&)> force;  // taskkill /T /F / SIGKILL to the group
  std::function<void(sys::Process&)> own;    // through our own handle: Job Object / group
};
processEnds defaultProcessEnds();

// What the service is built from.
struct Deps {
  ScreenCaptureFunc capture{};
  RecordSink record_sink{};
  std::shared_ptr<cua::Client> driver{};  // the computer-use client; empty: one of its own
  jobs::Options jobs{};
  mediaWaits waits{};
  processEnds ends{};
};

// The capability requests of one program: the dispatch table and the state of its ops
// (background jobs, the computer-use driver, the running share and meeting audio). The program
// builds one; tests build their own.
class Service {
 public:
  explicit Service(Deps deps = {});
  // Stops the running share and meeting audio, then waits for every task of the service
  // (recording hand-offs, audio watchers). Background jobs that still run are ended.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Dispatches one request. Op names are compared exactly; an op without a handler fails
  // with "未知能力 %q".
  zum::Result<std::string> Handle(std::string_view op, std::string_view payload);

  // Plugs a handler into the dispatch table, replacing an earlier one. Only the capability op
  // names of the table are accepted ("cua", "share-list", "screenshot", ...); exec, port and
  // the job ops are built in. Meant for start-up, before requests arrive.
  zum::Status Register(std::string_view op, Handler handler);

  // Replaces the record sink; an empty one clears it. Safe at any time; a hand-off in progress
  // finishes with the sink it took.
  void SetRecordSink(RecordSink sink);

  // Returns once every task of the service (recording hand-offs, audio watchers) has ended.
  void WaitTasks();

  // The handlers, one per op.
  zum::Result<std::string> opExec(std::string_view payload);
  zum::Result<std::string> opPort(std::string_view payload);
  zum::Result<std::string> opExecBg(std::string_view payload);
  zum::Result<std::string> opJobList(std::string_view payload);
  zum::Result<std::string> opJobLog(std::string_view payload);
  zum::Result<std::string> opJobKill(std::string_view payload);
  zum::Result<std::string> opJobReap(std::string_view payload);
  zum::Result<std::string> opScreenshot(std::string_view payload);
  zum::Result<std::string> opCua(std::string_view payload);
  zum::Result<std::string> opShare(std::string_view op, std::string_view payload);
  zum::Result<std::string> opScreenPublish(std::string_view payload);
  zum::Result<std::string> opScreenPublishStop(std::string_view payload);
  zum::Result<std::string> opScreenSources(std::string_view payload);
  zum::Result<std::string> opMeetingAudio(std::string_view payload);
  zum::Result<std::string> opMeetingAudioStop(std::string_view payload);

  struct State;

 private:
  // Ends a started media process for sure: the forced end, then (still running after the
  // grace) our own. Nothing happens to a process seen to end.
  void forceEnd(sys::Supervised& p);
  struct stopResult {
    std::string path;
    bool has_record = false;
    int64_t bytes = 0;
  };
  stopResult stopShareLocked();  // the caller holds the publish mutex
  bool stopMeetingAudioLocked();  // the caller holds the meeting-audio mutex
  void handOffRecording(const std::string& path, int64_t meetingId);

  std::unique_ptr<State> s_;
};

// Where glimcast is: GLIMCAST_BIN, else beside our executable, else on the search path.
zum::Result<std::string> glimcastBin();

}  // namespace relay

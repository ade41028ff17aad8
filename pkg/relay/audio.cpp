// "meeting-audio" and "meeting-audio-stop": a second glimcast that publishes the computer's
// sound, present only together with the audio-tap program.
#include <fmt/format.h>

#include "pkg/relay/internal.h"
#include "pkg/relay/logline.h"
#include "pkg/relay/publish.h"
#include "pkg/relay/relay.h"
#include "pkg/relay/shot.h"
#include "pkg/shellenv/shellenv.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"

namespace relay {

namespace {

constexpr const char* kAudiotapName = "macos-audiotap";

struct meetingAudioReq {
  std::string url, token;
  int64_t meeting_id = 0;
};

zum::Result<meetingAudioReq> decodeAudioReq(std::string_view op, std::string_view payload) {
  auto obj = decodeObject(op, payload);
  if (!obj) return std::unexpected(obj.error());
  meetingAudioReq r;
  if (auto st = readString(op, *obj, "url", r.url); !st) return std::unexpected(st.error());
  if (auto st = readString(op, *obj, "token", r.token); !st) return std::unexpected(st.error());
  if (auto st = readInt(op, *obj, "meeting_id", r.meeting_id); !st) return std::unexpected(st.error());
  return r;
}

}  // namespace

std::optional<std::string> audiotapPath() {
  if (auto fromEnv = sys::Getenv("GLIMCAST_AUDIOTAP"); !fromEnv.empty()) {
    if (sys::Stat(fromEnv)) return fromEnv;
    return std::nullopt;
  }
  if (auto bin = glimcastBin()) {
    std::string beside = sys::path::Join(sys::path::Dir(*bin), kAudiotapName);
    if (sys::Stat(beside)) return beside;
  }
  if (auto found = shellenv::LookPath(kAudiotapName)) return *found;
  return std::nullopt;
}

bool Service::stopMeetingAudioLocked() {
  auto a = std::move(s_->audio.running);
  s_->audio.running.reset();
  if (!a) return false;
  const auto& cfg = s_->deps;
  if (!a->Ended()) cfg.ends.ask(a->Proc());
  const auto until = std::chrono::steady_clock::now() + cfg.waits.audioLimit;
  while (!a->Ended() && std::chrono::steady_clock::now() < until)
    a->WaitEnd(std::chrono::steady_clock::now() + cfg.waits.audioPoll);
  forceEnd(*a);
  return true;
}

zum::Result<std::string> Service::opMeetingAudio(std::string_view payload) {
  auto req = decodeAudioReq("meeting-audio", payload);
  if (!req) return std::unexpected(req.error());
  if (req->url.empty() || req->token.empty()) return failReply(texts::kNoAudioCredentials);
  auto bin = glimcastBin();
  if (!bin) return failReply(bin.error().message);
  if (!audiotapPath()) return failReply(texts::kNoAudiotap);

  auto& slot = s_->audio;
  std::lock_guard lk(slot.mu);
  stopMeetingAudioLocked();
  sys::ProcessSpec spec;
  spec.argv = {*bin, "--publish-audio"};
  spec.addEnv = {{"LIVEKIT_URL", req->url}, {"LIVEKIT_TOKEN", req->token}};
  spec.newProcessGroup = true;
  spec.trackTree = true;
  spec.shareOutput = true;  // its messages are our log's
  auto proc = sys::Supervised::Start(spec);
  if (!proc) return failReply(fmt::format(texts::kAudioNoStart, proc.error().message));
  std::shared_ptr<sys::Supervised> a = std::move(*proc);

  auto watch = [this, a] {
    auto r = a->Wait();
    {
      std::lock_guard wlk(s_->audio.mu);
      if (s_->audio.running == a) s_->audio.running.reset();
    }
    if (!r || *r != 0) LogLine(fmt::format(texts::kAudioExited, waitText(r)));
  };
  if (auto st = s_->tasks.Spawn(watch); !st) {
    forceEnd(*a);
    return failReply(fmt::format(texts::kAudioNoStart, st.error().message));
  }
  if (a->WaitEnd(std::chrono::steady_clock::now() + s_->deps.waits.audioCheck))
    return failReply(texts::kAudioEarlyExit);
  slot.running = a;
  return dumpJSON(ojson{{"ok", true}, {"pid", a->Proc().Pid()}, {"meeting_id", req->meeting_id}});
}

zum::Result<std::string> Service::opMeetingAudioStop(std::string_view payload) {
  (void)decodeObject("meeting-audio-stop", payload);  // read, and then not used
  std::lock_guard lk(s_->audio.mu);
  return dumpJSON(ojson{{"ok", true}, {"stopped", stopMeetingAudioLocked()}});
}

}  // namespace relay

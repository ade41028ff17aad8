// "screen-publish" and "screen-sources": glimcast started for a meeting room, and asked for the
// screens and windows it can capture.
#include <algorithm>

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/relay/internal.h"
#include "pkg/relay/mp4.h"
#include "pkg/relay/publish.h"
#include "pkg/relay/relay.h"
#include "pkg/relay/shot.h"

namespace relay {

namespace {

constexpr size_t kTailBytes = 300;
constexpr size_t kOutputTail = 8192;
// After an early end, how long its error output may take to reach us.
constexpr auto kErrorDrain = std::chrono::milliseconds(2000);

zum::Status readBool(std::string_view op, const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return zum::Ok();
  if (!it->is_boolean()) {
    std::string what = it->is_number() ? "number" : it->is_string() ? "string" : it->is_array() ? "array" : "object";
    return zum::Fail(fmt::format(texts::kBadPayload, op,
                                 fmt::format("json: cannot unmarshal {} into field \"{}\" of type bool", what, key)));
  }
  out = it->get<bool>();
  return zum::Ok();
}

// Go's unicode.IsSpace.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string failReply(std::string_view error) { return dumpJSON(ojson{{"ok", false}, {"error", error}}); }

zum::Result<screenPublishReq> decodePublishReq(std::string_view payload) {
  constexpr std::string_view op = "screen-publish";
  auto obj = decodeObject(op, payload);
  if (!obj) return std::unexpected(obj.error());
  screenPublishReq r;
  for (auto [key, dst] : {std::pair{"url", &r.url}, {"token", &r.token}, {"source_kind", &r.source_kind},
                          {"record_path", &r.record_path}})
    if (auto st = readString(op, *obj, key, *dst); !st) return std::unexpected(st.error());
  for (auto [key, dst] : {std::pair{"meeting_id", &r.meeting_id}, {"empty_exit_secs", &r.empty_exit_secs},
                          {"source_id", &r.source_id}, {"record_fps", &r.record_fps}})
    if (auto st = readInt(op, *obj, key, *dst); !st) return std::unexpected(st.error());
  if (auto st = readBool(op, *obj, "record", r.record); !st) return std::unexpected(st.error());
  return r;
}

std::optional<std::string> checkPublishReq(const screenPublishReq& req) {
  if (req.url.empty() || req.token.empty()) return texts::kNoRoomCredentials;
  if (!req.source_kind.empty() && req.source_kind != "screen" && req.source_kind != "window")
    return texts::kBadSourceKind;
  if (req.source_id >= 1 && req.source_kind.empty()) return texts::kSourceIdNeedsKind;
  return std::nullopt;
}

std::vector<std::string> pubArgs(const std::string& recordPath, const screenPublishReq& req) {
  std::vector<std::string> args = {"--capture-cursor", "--capture-source-type",
                                   req.source_kind.empty() ? "screen" : req.source_kind};
  if (req.source_id > 0) args.insert(args.end(), {"--source-id", std::to_string(req.source_id)});
  if (req.empty_exit_secs > 0) args.insert(args.end(), {"--empty-exit-secs", std::to_string(req.empty_exit_secs)});
  if (!recordPath.empty()) {
    args.insert(args.end(), {"--record-mp4", recordPath});
    if (req.record_fps > 0) args.insert(args.end(), {"--record-fps", std::to_string(req.record_fps)});
  }
  return args;
}

std::string tailOf(std::string_view s) {
  std::string joined;
  bool inField = false;
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = text::DecodeUTF8(s, i);
    if (isSpace(c)) {
      inField = false;
    } else {
      if (!inField && !joined.empty()) joined += ' ';
      inField = true;
      joined.append(s.substr(i, n));
    }
    i += n;
  }
  if (joined.empty()) return "";
  if (joined.size() > kTailBytes) joined = std::string(text::CutUTF8(joined, kTailBytes)) + texts::kTailEllipsis;
  return texts::kTailPrefix + joined;
}

std::string waitText(const zum::Result<int64_t>& r) {
  if (!r) return r.error().message;
  return exitStatusText(*r);
}

zum::Result<std::shared_ptr<sys::Supervised>> startPublisher(const sys::ProcessSpec& spec) {
  auto p = sys::Supervised::Start(spec, {.out_kept = kOutputTail, .err_kept = kOutputTail});
  if (!p) return std::unexpected(p.error());
  return std::shared_ptr<sys::Supervised>(std::move(*p));
}

bool warmupEnded(sys::Supervised& p, std::chrono::milliseconds d) {
  if (!p.WaitEnd(std::chrono::steady_clock::now() + d)) return false;
  p.WaitOutputs(std::chrono::steady_clock::now() + kErrorDrain);
  return true;
}

zum::Result<std::string> Service::opScreenPublish(std::string_view payload) {
  auto req = decodePublishReq(payload);
  if (!req) return std::unexpected(req.error());
  if (auto bad = checkPublishReq(*req)) return failReply(*bad);
  auto bin = glimcastBin();
  if (!bin) return failReply(bin.error().message);

  auto& slot = s_->publication;
  std::lock_guard lk(slot.mu);  // through the warm-up: a stop or another start waits for it
  (void)stopShareLocked();
  const std::string path = resolveRecordPath(*req, std::chrono::system_clock::now());
  sys::ProcessSpec spec;
  spec.argv = {*bin};
  for (auto& a : pubArgs(path, *req)) spec.argv.push_back(std::move(a));
  spec.addEnv = {{"LIVEKIT_URL", req->url}, {"LIVEKIT_TOKEN", req->token}};
  spec.newProcessGroup = true;
  spec.trackTree = true;  // so that a stop can end it for sure
  auto cap = startPublisher(spec);
  if (!cap) return failReply(fmt::format(texts::kPublishNoStart, cap.error().message));
  if (warmupEnded(**cap, s_->deps.waits.warmup))
    return failReply(fmt::format(texts::kPublishEarlyExit, waitText((*cap)->Wait()), tailOf((*cap)->ErrKept())));

  const int64_t meetingId = req->meeting_id;
  auto handOff = [this, c = *cap, path, meetingId] {
    (void)c->Wait();
    handOffRecording(path, meetingId);
  };
  if (auto st = s_->tasks.Spawn(std::move(handOff)); !st) {
    // Nobody would see its end: a share that cannot be tracked is not started.
    forceEnd(**cap);
    return failReply(fmt::format(texts::kPublishNoStart, st.error().message));
  }
  slot.cap = *cap;
  slot.path = path;
  return dumpJSON(ojson{{"ok", true}, {"pid", (*cap)->Proc().Pid()}, {"meeting_id", meetingId}});
}

std::string sourcesReply(const zum::Result<sys::RunResult>& run) {
  if (!run) return failReply(fmt::format(texts::kSourcesFailed, run.error().message));
  if (run->deadlinePassed) return failReply(fmt::format(texts::kSourcesFailed, texts::kDeadlineExceeded));
  if (run->waitError) return failReply(fmt::format(texts::kSourcesFailed, run->waitError->message));
  if (run->exitCode != 0) return failReply(fmt::format(texts::kSourcesFailed, exitStatusText(run->exitCode)));
  ojson sources;
  try {
    sources = ojson::parse(text::Trim(run->out));
  } catch (const nlohmann::json::exception& e) {
    std::string_view why = e.what();
    if (auto close = why.find("] "); why.starts_with("[json.exception.") && close != std::string_view::npos)
      why.remove_prefix(close + 2);
    return failReply(fmt::format(texts::kSourcesUnparsable, why));
  }
  const bool objects = sources.is_array() && std::all_of(sources.begin(), sources.end(),
                                                          [](const ojson& s) { return s.is_object(); });
  if (!objects)
    return failReply(fmt::format(texts::kSourcesUnparsable,
                                 fmt::format("json: cannot unmarshal {} into an array of objects", sources.type_name())));
  return dumpJSON(ojson{{"ok", true}, {"sources", std::move(sources)}});
}

zum::Result<std::string> Service::opScreenSources(std::string_view) {
  auto bin = glimcastBin();
  if (!bin) return failReply(bin.error().message);
  sys::ProcessSpec spec;
  spec.argv = {*bin, "--list-sources"};
  return sourcesReply(sys::Run(spec, std::chrono::steady_clock::now() + s_->deps.waits.sourcesLimit));
}

}  // namespace relay

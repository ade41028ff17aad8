#pragma once
// Screen publishing and meeting audio: the request of a share, the glimcast processes and the
// slots of the running ones; shared inside the module and with its tests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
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

// Starts glimcast with its two output tails fed for its whole life.
zum::Result<std::shared_ptr<sys::Supervised>> startPublisher(const sys::ProcessSpec& spec);
// true: the process ended within d (its outputs then read to the end, or for a while).
bool warmupEnded(sys::Supervised& p, std::chrono::milliseconds d);

// The reply of the source list from glimcast's run.
std::string sourcesReply(const zum::Result<sys::RunResult>& run);

// The running publication, guarded by mu (the publish mutex).
struct publishSlot {
  std::mutex mu;
  std::shared_ptr<sys::Supervised> cap;
  std::string path;
};

// The running meeting audio, guarded by mu (the meeting-audio mutex).
struct audioSlot {
  std::mutex mu;
  std::shared_ptr<sys::Supervised> running;
};

std::optional<std::string> audiotapPath();

}  // namespace relay

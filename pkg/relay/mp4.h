#pragma once
// Recordings of a share: where they go, and when an MP4 counts as complete (its top-level
// boxes); shared inside the module and with its tests.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/relay/publish.h"
#include "pkg/relay/record_sink.h"
#include "pkg/sys/fileio.h"

namespace relay {

std::string resolveRecordPath(const screenPublishReq& req, std::chrono::system_clock::time_point now);
std::string defaultRecordName(int64_t meetingId, std::chrono::system_clock::time_point now);

MP4Verdict artifactDetail(const std::string& path);
struct atomScan {
  bool ftyp = false, moov = false;
};
zum::Result<atomScan> scanTopAtoms(const sys::FileReader& f);
// Looks every poll until the recording is complete or the limit passed: (complete, size).
std::pair<bool, int64_t> waitRecordArtifact(const std::string& path, std::chrono::milliseconds limit,
                                            std::chrono::milliseconds poll);

}  // namespace relay

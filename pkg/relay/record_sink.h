#pragma once
// Where a finished screen recording goes: zum-desktop gives the service its uploader at
// start-up; the stop of a share hands each complete recording over once, outside any lock of
// the share.
#include <cstdint>
#include <functional>
#include <string>

namespace relay {

// Receives the meeting and the path of a complete MP4. Called in the task that saw the
// publishing process end; it may block that task (for the upload) and owns the file.
using RecordSink = std::function<void(const std::string& meetingId, const std::string& path)>;

// Whether the file at path is a finished MP4: top-level "ftyp" and "moov" boxes. size is the
// file's size whenever it exists, is a file and is not empty; reason is empty exactly when
// complete, else the Chinese text that the log shows.
struct MP4Verdict {
  bool complete = false;
  int64_t size = 0;
  std::string reason;
};
MP4Verdict MP4Complete(const std::string& path);

}  // namespace relay

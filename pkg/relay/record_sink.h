#pragma once
// Where a finished screen recording goes: zum-desktop registers its uploader at start-up; the
// stop of a share hands each complete recording over once, outside any lock of the share.
#include <functional>
#include <string>

namespace relay {

// Receives the meeting and the path of a complete MP4. Called in the task of the stop request
// (or of the publish that replaced the share); the sink returns quickly and owns the file.
using RecordSink = std::function<void(const std::string& meetingId, const std::string& path)>;

// Replaces the sink (an empty one drops recordings, logged). Safe at any time; a hand-off in
// progress finishes with the sink it took.
void SetRecordSink(RecordSink sink);

}  // namespace relay

#pragma once
// Our layer over a meeting-room client: join a room with a URL and a token, watch its
// events, publish one screencast video track, leave.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "glimcast/src/lib/i420.h"
#include "pkg/base/error.h"

namespace glimcast {

struct RoomEvent {
  enum class Kind {
    ParticipantConnected,     // a remote participant joined: identity
    ParticipantDisconnected,  // a remote participant left: identity
    DataReceived,             // a data packet: payload (bytes), topic, identity of the sender
    Disconnected,             // the room ended our connection
    Other,                    // anything else the client reports
  };
  Kind kind = Kind::Other;
  std::string identity;
  std::string payload;
  std::string topic;
};

// One subscription to a room's events.
class EventSubscription {
 public:
  enum class Wait { Event, Timeout, Closed };
  virtual ~EventSubscription() = default;
  // Waits up to `limit` for the next event; Closed once no further event will come.
  virtual Wait Next(std::chrono::milliseconds limit, RoomEvent& out) = 0;
};

// A subscription fed by the client's own threads.
class EventQueue : public EventSubscription {
 public:
  void Push(RoomEvent e);
  // Events already pushed are still delivered, then Closed.
  void Close();
  Wait Next(std::chrono::milliseconds limit, RoomEvent& out) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RoomEvent> events_;
  bool closed_ = false;
};

// A native video source fed with I420 frames; a frame with timestamp 0 is stamped on arrival.
class VideoSource {
 public:
  virtual ~VideoSource() = default;
  virtual void CaptureFrame(const VideoFrame& frame) = 0;
};

struct LocalVideoTrack {
  std::string name;
  std::shared_ptr<VideoSource> source;
};

enum class VideoCodec { Default, VP8, VP9, H264, AV1 };
enum class TrackSource { Unknown, Camera, Microphone, ScreenShare, ScreenShareAudio };

// Unset encodings leave the choice to the client.
struct PublishOptions {
  VideoCodec video_codec = VideoCodec::Default;
  TrackSource source = TrackSource::Unknown;
};

class Room {
 public:
  virtual ~Room() = default;
  virtual std::string Name() const = 0;
  // Identities of the other participants now in the room.
  virtual std::vector<std::string> RemoteParticipants() const = 0;
  virtual std::unique_ptr<EventSubscription> Subscribe() = 0;
  virtual zum::Result<std::shared_ptr<VideoSource>> CreateVideoSource(uint32_t width, uint32_t height,
                                                                      bool screencast) = 0;
  virtual zum::Status PublishTrack(const LocalVideoTrack& track, const PublishOptions& options) = 0;
  virtual void Close() = 0;
};

class RoomClient {
 public:
  virtual ~RoomClient() = default;
  virtual zum::Result<std::unique_ptr<Room>> Connect(const std::string& url, const std::string& token) = 0;
};

// The client this build ships: it has no meeting-room client, so every connect fails.
std::unique_ptr<RoomClient> NewRoomClient();

}  // namespace glimcast

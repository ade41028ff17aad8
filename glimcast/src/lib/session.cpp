/*
 * Runs one screen share from joining the room to leaving it. After subscribing it starts the
 * capture thread, whose first frame gives the size for the video source; that source goes back to
 * the thread through a shared slot and is published as a track. The calling thread then blocks on
 * room events until there is a reason to leave. A failure before the thread starts only returns
 * 101, while a later one also has to deal with the thread. The orderly end is stop, join, then
 * close the room.
 */
#include "glimcast/src/lib/session.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <set>

#include "glimcast/src/lib/texts.h"
#include "pkg/base/text.h"

namespace glimcast {

namespace {

std::string fatalLine(std::string_view message) { return fmt::format("glimcast: {}\n", message); }

// Watches the room until it is time to leave; every reason leads to the same orderly leave.
void watchRoom(const Args& args, const SessionEnv& env, Room& room, EventSubscription& events) {
  spdlog::logger& log = *env.log;
  std::set<std::string> others;
  for (std::string& id : room.RemoteParticipants()) others.insert(std::move(id));
  std::optional<Clock::time_point> empty_since;
  if (others.empty()) {
    empty_since = env.now();
    log.info(fmt::runtime(texts::kAlone), args.empty_exit_secs);
  }

  for (;;) {
    RoomEvent ev;
    // The time alone is checked only when a whole idle_tick passes without an event, so a busy
    // room postpones that exit. With ticks of 5 s and a limit of 90 s, a quiet empty room is left
    // at the 18th tick.
    const EventSubscription::Wait got = events.Next(env.timing.idle_tick, ev);
    if (got == EventSubscription::Wait::Timeout) {
      if (!others.empty()) {
        empty_since.reset();
        continue;
      }
      if (!empty_since) empty_since = env.now();
      const auto alone = std::chrono::duration_cast<std::chrono::seconds>(env.now() - *empty_since).count();
      // A negative difference is ruled out before the cast, which would turn it into a huge count.
      // Seconds are truncated, so 89.9 s counts as 89 and stays below a limit of 90.
      if (alone >= 0 && static_cast<uint64_t>(alone) >= args.empty_exit_secs) {
        log.info(fmt::runtime(texts::kEmptyTimeout), args.empty_exit_secs);
        return;
      }
      continue;
    }
    if (got == EventSubscription::Wait::Closed) {
      log.error(texts::kEventsClosed);
      return;
    }
    switch (ev.kind) {
      case RoomEvent::Kind::ParticipantConnected:
        // Identities, so that someone already counted when the loop began is not counted twice.
        others.insert(ev.identity);
        empty_since.reset();
        log.info(texts::kParticipantIn);
        break;
      case RoomEvent::Kind::ParticipantDisconnected:
        others.erase(ev.identity);
        // Set on every leave, even with others still present; in that case the next idle tick
        // clears it again.
        empty_since = env.now();
        log.info(fmt::runtime(texts::kParticipantOut), others.size());
        break;
      case RoomEvent::Kind::DataReceived:
        // The whole payload must match; topic and sender play no part.
        if (ev.payload == texts::kStopPayload) {
          log.info(texts::kStopCommand);
          return;
        }
        break;
      case RoomEvent::Kind::Disconnected:
        log.info(texts::kDisconnected);
        return;
      case RoomEvent::Kind::Other:
        break;
    }
  }
}

}  // namespace

int RunSession(const Args& args, const SessionEnv& env) {
  spdlog::logger& log = *env.log;
  const auto fatal = [&](std::string_view message) {
    env.err(fatalLine(message));
    return 101;
  };

  const std::optional<std::string> url = env.env("LIVEKIT_URL");
  // A value that is not valid UTF-8 is reported like a missing one.
  if (!url || !text::ValidUTF8(*url)) return fatal(texts::kUrlNotSet);
  const std::optional<std::string> token = env.env("LIVEKIT_TOKEN");
  if (!token || !text::ValidUTF8(*token)) return fatal(texts::kTokenNotSet);

  zum::Result<std::unique_ptr<Room>> joined = env.client->Connect(*url, *token);
  if (!joined) return fatal(fmt::format("{}: {}", texts::kConnectFailed, joined.error().message));
  Room& room = **joined;
  // Subscribed at once, so that events arriving while capture starts ("stop" included) are kept.
  std::unique_ptr<EventSubscription> events = room.Subscribe();
  log.info(fmt::runtime(texts::kJoined), room.Name());

  auto first = std::make_shared<FirstFrameSize>();
  auto slot = std::make_shared<VideoSourceSlot>();
  auto spawned = SpawnCaptureThread(CaptureRequest{args.capture_cursor, args.capture_source_type, args.source_id},
                                    first, slot,
                                    CaptureEnv{env.capturers, env.log, env.err, env.exit, env.timing.capture_interval});
  if (!spawned) return fatal(spawned.error().message);
  CaptureStop::Sender& stop = spawned->stop;
  CaptureThread& thread = spawned->thread;

  // With the capture thread running, a set-up failure ends the program at once. Where the
  // exit function returns (tests) the thread is stopped and joined before returning.
  const auto abandon = [&](std::string_view message) {
    env.err(fatalLine(message));
    env.exit(101);
    stop.Send();
    thread.Join();
    return 101;
  };

  const zum::Result<FrameSize> size = first->Wait(env.timing.first_frame_limit);
  if (!size) {
    // Any other error, such as the time limit, can leave the thread running, so abandon has to
    // stop it.
    if (size.error().kind != kCaptureEndedKind) return abandon(size.error().message);
    const std::optional<std::string> failure = thread.Join();
    // A thread that asked for an exit itself, as for a missing window, decides the code, and no
    // second message is written. Zero means that it asked for none.
    if (const int code = thread.ExitRequested()) return code;
    return fatal(failure ? fmt::format("{}: {}", size.error().message, *failure) : size.error().message);
  }
  log.info(fmt::runtime(texts::kResolution), size->width, size->height);

  zum::Result<std::shared_ptr<VideoSource>> source = room.CreateVideoSource(size->width, size->height, true);
  if (!source) return abandon(fmt::format("{}: {}", texts::kPublishFailed, source.error().message));
  // The thread had to start without a source, because the size comes from its own first frame.
  slot->Fill(*source);
  const LocalVideoTrack track{texts::kTrackName, *source};
  if (zum::Status st = room.PublishTrack(track, PublishOptions{VideoCodec::VP9, TrackSource::ScreenShare}); !st)
    return abandon(fmt::format("{}: {}", texts::kPublishFailed, st.error().message));
  log.info(texts::kPublished);

  watchRoom(args, env, room, *events);

  // Joining before room.Close() means that no capture thread is left to feed a source of a closed
  // room. A capture failure is only logged at this point, and the code stays 0.
  stop.Send();
  if (const std::optional<std::string> failure = thread.Join()) log.error(fmt::runtime(texts::kJoinError), *failure);
  room.Close();
  log.info(texts::kLeft);
  return 0;
}

}  // namespace glimcast

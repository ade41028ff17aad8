// glimcast: shares one screen or window into a meeting room, or lists what can be shared.
#include "glimcast/src/lib/capturer.h"
#include "glimcast/src/lib/platform.h"
#include "glimcast/src/lib/program.h"
#include "glimcast/src/lib/room.h"

int main(int argc, char** argv) {
  namespace g = glimcast;
  g::platform::PrepareProcess();
  std::unique_ptr<g::RoomClient> client = g::NewRoomClient();
  g::ProgramEnv p;
  p.argv = g::platform::ProcessArgs(argc, argv);
  p.env = [](std::string_view name) { return g::platform::GetEnv(name); };
  p.out = g::platform::WriteOut;
  p.err = g::platform::WriteErr;
  p.exit = [](int code) { g::platform::ExitNow(code); };
  p.client = client.get();
  p.capturers = g::CreateDesktopCapturer;
  return g::RunProgram(p);
}

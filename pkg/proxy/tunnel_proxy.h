#pragma once
// The tunnel's proxy seam served by a Hub: frames in from the reader task, frames out
// through the client, console lines and transfers through the console facade.
#include <memory>

#include "pkg/proxy/proxy.h"
#include "pkg/tunnel/tunnel.h"

namespace proxy {

// The tunnel frame of a frame the hub emits.
tunnel::Frame ToTunnelFrame(const OutFrame& o);

// Hooks left empty are filled: send writes to the tunnel client that delivered the frames,
// print, progress and addBytesUp go to the console facade.
std::shared_ptr<tunnel::ProxyHandler> NewTunnelProxy(Hooks hooks);

}  // namespace proxy

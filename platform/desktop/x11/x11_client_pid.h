#pragma once
// The pid the X server itself knows for the client that owns a window (the X-Resource extension):
// it takes it from the connection's socket, so a client cannot forge it as it can _NET_WM_PID.
// Asked and answered apart, so the questions about many windows travel in one trip.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <optional>

namespace platform::x11 {

// Whether the server has the extension (looked up once per connection by xcb).
bool serverKnowsClientPids(xcb_connection_t* c);
// 0 when the server has no extension to ask.
unsigned askClientPid(xcb_connection_t* c, xcb_window_t window);
// None when the server cannot tell (a client over the network, a window that went).
std::optional<pid_t> clientPidReply(xcb_connection_t* c, unsigned sequence);

}  // namespace platform::x11

#pragma once
// Local event monitors (the application's own event monitors): while one is on, it sees the key
// events that reach this process's windows before they do, and before the process's own global
// hot keys take them, so a control that listens for a key combination hears it even when that
// combination is registered as a hot key. Main thread only.

#include <cstdint>
#include <functional>

#include "platform/desktop/event.h"

namespace platform {

// True when the monitor took the event: nobody after it sees it.
using LocalEventMonitor = std::function<bool(const CGEvent&)>;
using EventMonitorToken = uint64_t;  // 0: none

inline constexpr CGEventMask eventMaskBit(CGEventType type) { return CGEventMask(1) << type; }

EventMonitorToken addLocalMonitorForEvents(CGEventMask mask, LocalEventMonitor monitor);
void removeMonitor(EventMonitorToken token);
// Offers the event to every monitor whose mask holds its type, newest first; true when one took it.
bool runLocalEventMonitors(const CGEvent& event);
size_t localEventMonitorCount();

}  // namespace platform

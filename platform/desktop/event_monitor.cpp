/*
 * Keeps a process-wide list of monitors, each under a token from a counter that starts at 1, and
 * offers events to them newest first until one takes the event. Removing a token erases only the
 * first entry that holds it.
 */
#include "platform/desktop/event_monitor.h"

#include <memory>
#include <vector>

namespace platform {

namespace {
struct Entry {
  EventMonitorToken token;
  CGEventMask mask;
  std::shared_ptr<LocalEventMonitor> monitor;
};
std::vector<Entry>& monitors() {
  static std::vector<Entry> m;
  return m;
}
EventMonitorToken nextToken = 1;
}  // namespace

EventMonitorToken addLocalMonitorForEvents(CGEventMask mask, LocalEventMonitor monitor) {
  // An empty monitor is refused with token 0, the none value.
  if (!monitor) return 0;
  const EventMonitorToken token = nextToken++;
  monitors().push_back({token, mask, std::make_shared<LocalEventMonitor>(std::move(monitor))});
  return token;
}

void removeMonitor(EventMonitorToken token) {
  auto& m = monitors();
  for (auto it = m.begin(); it != m.end(); ++it)
    if (it->token == token) {
      m.erase(it);
      return;
    }
}

bool runLocalEventMonitors(const CGEvent& event) {
  const CGEventType type = event.type();
  // eventMaskBit shifts by the type, so types from 64 up get no bit and are never offered.
  if (type >= 64) return false;
  // A monitor may add or remove monitors (its own included) while it runs: walk a snapshot, and
  // skip one removed meanwhile.
  const std::vector<Entry> snapshot(monitors().rbegin(), monitors().rend());
  for (const auto& e : snapshot) {
    if (!(e.mask & eventMaskBit(type))) continue;
    bool live = false;
    // Liveness is checked by token against the current list, so a monitor erased earlier in this
    // pass is not called, even though the snapshot's shared_ptr still keeps it alive.
    for (const auto& m : monitors()) live = live || m.token == e.token;
    if (live && (*e.monitor)(event)) return true;
  }
  return false;
}

size_t localEventMonitorCount() { return monitors().size(); }

}  // namespace platform

#include "platform/exec/clock.h"

namespace platform {

RealClock& RealClock::instance() {
  // Never destroyed: the real executor's timer thread reads it while the process exits (a save
  // made by an exit handler arms a timer after static objects start going away).
  static RealClock* clock = new RealClock();
  return *clock;
}

WallTime ManualClock::defaultStart() {
  // 2026-01-01 00:00:00 UTC.
  return WallTime(std::chrono::seconds(1767225600));
}

}  // namespace platform

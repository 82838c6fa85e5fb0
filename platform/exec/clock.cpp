#include "platform/exec/clock.h"

namespace platform {

RealClock& RealClock::instance() {
  static RealClock clock;
  return clock;
}

WallTime ManualClock::defaultStart() {
  // 2026-01-01 00:00:00 UTC.
  return WallTime(std::chrono::seconds(1767225600));
}

}  // namespace platform

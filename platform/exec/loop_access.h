#pragma once
// Internal: schedules a timer state on a run loop with a custom action at each deadline (the
// executor's timer thread uses it to hand firings to other queues), and makes the loops the
// executors cannot go on without.

#include "platform/exec/run_loop.h"

namespace platform::detail {

struct RunLoopAccess {
  // RunLoop::make, or (when the system refuses the loop its descriptors) a logged line and abort.
  static RunLoop makeOrEnd(std::string name);
  static void addTimer(RunLoop& loop, std::shared_ptr<TimerState> state, std::function<void()> onDue);
};

}  // namespace platform::detail

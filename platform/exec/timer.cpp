#include "platform/exec/timer.h"

namespace platform {

void Timer::cancel() {
  if (state_) state_->cancelled.store(true);
}

bool Timer::isValid() const { return state_ && state_->live(); }

namespace detail {

void TimerState::runFiring() {
  if (!live()) return;
  const bool targetAlive = fire();
  if (!targetAlive || !spec.repeats()) finished.store(true);
}

}  // namespace detail
}  // namespace platform

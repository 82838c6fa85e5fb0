#include "platform/exec/timer.h"

namespace platform {

void Timer::cancel() {
  if (state_) state_->cancel();
}

bool Timer::isValid() const { return state_ && state_->live(); }

namespace detail {

void TimerState::runFiring() {
  std::function<bool()> handler;
  {
    std::lock_guard lock(fireMutex);
    if (!live() || !fire) return;  // stopped, or a concurrent firing holds the handler
    handler = std::move(fire);
    fire = nullptr;
  }
  const bool targetAlive = handler();
  if (!targetAlive || !timing.repeats()) finished.store(true);
  std::lock_guard lock(fireMutex);
  if (live()) fire = std::move(handler);
  // An ended timer's handler is destroyed with `handler`, after the lock is released.
}

void TimerState::cancel() {
  cancelled.store(true);
  std::function<bool()> released;
  {
    std::lock_guard lock(fireMutex);
    released = std::move(fire);
    fire = nullptr;
  }
}

}  // namespace detail
}  // namespace platform

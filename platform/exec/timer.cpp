#include "platform/exec/timer.h"

namespace platform {

void Timer::cancel() {
  if (state_) state_->cancel();
}

bool Timer::isValid() const { return state_ && state_->live(); }

namespace detail {

void TimerState::setHandler(std::function<bool()> handler) {
  std::lock_guard lock(mutex_);
  fire_ = std::move(handler);
}

void TimerState::setUnschedule(std::function<void()> unschedule) {
  std::lock_guard lock(mutex_);
  unschedule_ = std::move(unschedule);
}

void TimerState::runFiring() {
  std::function<bool()> handler;
  {
    std::lock_guard lock(mutex_);
    if (!live() || !fire_) return;  // stopped, or a concurrent firing holds the handler
    handler = std::move(fire_);
    fire_ = nullptr;
    firingThread_ = std::this_thread::get_id();
  }
  struct End {
    TimerState& state;
    std::function<bool()>& handler;
    ~End() { state.endFiring(handler); }
  } end{*this, handler};
  const bool targetAlive = handler();
  if (!targetAlive || !timing.repeats()) finished.store(true);
}

void TimerState::endFiring(std::function<bool()>& handler) {
  {
    std::lock_guard lock(mutex_);
    if (live()) fire_ = std::move(handler);
  }
  // An ended timer's handler is destroyed here, outside the lock and before a waiting cancel()
  // returns, so what it holds is gone once cancel() is back.
  handler = nullptr;
  {
    std::lock_guard lock(mutex_);
    firingThread_ = std::thread::id{};
  }
  firingEnded_.notify_all();
}

void TimerState::cancel() {
  cancelled.store(true);
  std::function<bool()> released;
  std::function<void()> unschedule;
  {
    std::unique_lock lock(mutex_);
    released = std::move(fire_);
    fire_ = nullptr;
    unschedule = std::move(unschedule_);
    unschedule_ = nullptr;
    const auto self = std::this_thread::get_id();
    firingEnded_.wait(lock, [&] { return firingThread_ == std::thread::id{} || firingThread_ == self; });
  }
  released = nullptr;
  if (unschedule) unschedule();
}

}  // namespace detail
}  // namespace platform

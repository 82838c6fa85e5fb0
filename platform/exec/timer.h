#pragma once
// Timers: one-shot or repeating, at wall-clock deadlines, firing on a queue. Made by the Executor.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/exec/clock.h"

namespace platform {

struct TimerSpec {
  WallTime deadline;             // first firing, by the wall clock
  Duration interval{0};          // 0: fires once; otherwise the repeat interval
  Duration leeway{0};            // how late a firing may come (accepted; lets wake-ups coalesce)

  static TimerSpec once(WallTime deadline, Duration leeway = Duration(0)) { return {deadline, Duration(0), leeway}; }
  static TimerSpec repeating(WallTime deadline, Duration interval, Duration leeway = Duration(0)) {
    return {deadline, interval, leeway};
  }
  bool repeats() const { return interval > Duration(0); }
};

namespace detail {
struct TimerState;
}

// A handle on a scheduled timer. Copies refer to the same timer. Dropping the handle does not
// cancel the timer (a scheduled timer lives until it has fired for the last time or is cancelled).
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}

  // Stops the timer; no firing starts after this returns (a firing already running on another
  // thread may finish). Calling it again, or on an empty handle, does nothing.
  void cancel();
  // True while the timer may still fire: not cancelled, not past its only firing, target alive.
  bool isValid() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TimerState> state_;
};

namespace detail {

// Shared by the handle, the scheduler and the queued firing.
struct TimerState {
  TimerSpec timing;
  WallTime deadline;                 // next firing (touched by the scheduler only)
  std::uint64_t sequence = 0;        // schedule order, breaks deadline ties
  // Runs one firing; answers false when the timer's target is gone, which ends the timer. Released
  // (with everything it holds) as soon as the timer ends: cancelled, fired once, or target gone.
  std::function<bool()> fire;
  std::mutex fireMutex;  // guards `fire` (not held while it runs)
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};     // one-shot fired, or target gone
  std::atomic<bool> firingQueued{false}; // a firing waits on the queue; later ones coalesce into it

  bool live() const { return !cancelled.load() && !finished.load(); }
  // Runs the firing on the current thread unless the timer was stopped meanwhile.
  void runFiring();
  // Marks the timer cancelled and releases its handler.
  void cancel();
};

}  // namespace detail
}  // namespace platform

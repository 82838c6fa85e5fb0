#pragma once
// Timers: one-shot or repeating, at wall-clock deadlines, firing on a queue. Made by the Executor.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/exec/clock.h"

namespace platform {

struct TimerSpec {
  WallTime deadline;     // first firing, by the wall clock
  Duration interval{0};  // 0: fires once; otherwise the repeat interval
  Duration leeway{0};    // how late a firing may come (accepted; lets wake-ups coalesce)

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

  // Stops the timer. When cancel() returns:
  //  - no firing of the timer starts any more;
  //  - no firing is still running on another thread: a cancel from outside the handler waits for a
  //    firing in progress to finish;
  //  - everything the timer held (its handler with what the handler captured, and its queue) has
  //    been released.
  // Called from inside the timer's own handler, it returns at once: that firing finishes normally
  // and the handler is released when it returns.
  // Because it may wait, do not cancel while holding something the handler itself waits for (a
  // lock it takes, a queue it syncs onto). Calling it again, or on an empty handle, does nothing.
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
  WallTime deadline;           // next firing (touched by the scheduler only)
  std::uint64_t sequence = 0;  // schedule order, breaks deadline ties
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};      // one-shot fired, or target gone
  std::atomic<bool> firingQueued{false};  // a firing waits on the queue; later ones coalesce into it

  bool live() const { return !cancelled.load() && !finished.load(); }
  // Sets the handler: runs one firing and answers false when the timer's target is gone, which
  // ends the timer. It is released (with everything it holds) as soon as the timer ends.
  void setHandler(std::function<bool()> handler);
  // Set by the scheduler: drops the scheduler's own entry for this timer (and the queue it holds).
  // Run once, outside every lock of the timer, when the timer is cancelled.
  void setUnschedule(std::function<void()> unschedule);
  // Runs the firing on the current thread unless the timer was stopped meanwhile.
  void runFiring();
  // Marks the timer cancelled, waits for a firing running on another thread, releases the handler
  // and unschedules the timer.
  void cancel();

 private:
  // Puts the handler back after a firing (or releases it when the timer ended) and wakes cancels
  // waiting for the firing.
  void endFiring(std::function<bool()>& handler);

  std::mutex mutex_;  // guards the members below (never held while a handler runs)
  std::condition_variable firingEnded_;
  std::function<bool()> fire_;
  std::function<void()> unschedule_;
  std::thread::id firingThread_;  // the thread running a firing now, if any
};

}  // namespace detail
}  // namespace platform

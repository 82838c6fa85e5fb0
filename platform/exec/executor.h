#pragma once
// Executor: where the program gets its queues, timers and clock. Executor::shared() is the real one
// unless a ManualExecutor (manual_executor.h) is installed, as tests do.

#include <functional>
#include <memory>
#include <string>

#include "platform/exec/clock.h"
#include "platform/exec/queue.h"
#include "platform/exec/run_loop.h"
#include "platform/exec/timer.h"

namespace platform {

class Executor {
 public:
  virtual ~Executor() = default;

  // The installed manual executor if there is one, else the real executor.
  static Executor& shared();
  // The real executor, even while a manual one is installed: for objects that live as long as the
  // process (the standard settings store) and must not outlive a test's executor.
  static Executor& real();

  virtual Clock& clock() = 0;

  // Expires when this executor ends (the real one never does). Objects that keep a pointer to an
  // executor check it before each use, so one that outlives a test's executor does not reach it.
  virtual std::weak_ptr<const void> lifetime() const = 0;

  // The main queue: served by the main run loop on the main thread.
  virtual QueuePtr mainQueue() = 0;
  // The small global concurrent pool (its tasks may run at the same time, in any order).
  virtual QueuePtr globalQueue() = 0;
  // A new serial queue with the given name (names are labels; each call makes a new queue).
  virtual QueuePtr makeSerialQueue(std::string name) = 0;

  // A timer whose handler runs on `queue` at the timing's deadline(s) by this executor's clock.
  virtual Timer scheduleTimer(QueuePtr queue, TimerSpec timing, std::function<void()> handler) = 0;
  // The same, holding its target weakly: each firing calls action(*target) while the target lives;
  // once the target is gone the timer ends without calling it.
  template <typename T>
  Timer scheduleTimer(QueuePtr queue, TimerSpec timing, std::weak_ptr<T> target, std::function<void(T&)> action);
  // One firing after `delay` from now.
  Timer after(QueuePtr queue, Duration delay, std::function<void()> handler) {
    return scheduleTimer(std::move(queue), TimerSpec::once(clock().now() + delay), std::move(handler));
  }

  // Watches fd on the main run loop (the manual executor polls it in runUntilIdle()).
  virtual FdSource addFdSource(int fd, short events, RunLoop::FdCallback callback) = 0;
  // Asks the callback before the main run loop waits (RunLoop::addBeforeWaitObserver); the manual
  // executor asks it in runUntilIdle().
  virtual WaitObserver addBeforeWaitObserver(RunLoop::BeforeWaitCallback callback) = 0;

  // True on the main thread (for the manual executor: on the test thread, outside tasks of queues
  // other than the main queue).
  virtual bool isMainThread() const = 0;

  // Serves the main queue on the calling (main) thread until stopMain(). The manual executor
  // returns at once: the test drives its queues with runUntilIdle() and advance().
  virtual void runMain() = 0;
  virtual void stopMain() = 0;
  // The wait of a modal dialog: serves the main queue (and the main loop's sources) until done()
  // holds or stopMain(), nested inside a task or callback of the main loop when called from one
  // (RunLoop::runUntil). The manual executor serves what is ready and returns once idle.
  virtual void runMainUntil(const std::function<bool()>& done) = 0;

 protected:
  // The weak-target firing used by the template above; answers false once the target is gone.
  virtual Timer scheduleTimerChecked(QueuePtr queue, TimerSpec timing, std::function<bool()> fire) = 0;
};

template <typename T>
Timer Executor::scheduleTimer(QueuePtr queue, TimerSpec timing, std::weak_ptr<T> target,
                              std::function<void(T&)> action) {
  return scheduleTimerChecked(std::move(queue), timing,
                              [target = std::move(target), action = std::move(action)]() -> bool {
                                std::shared_ptr<T> strong = target.lock();
                                if (!strong) return false;
                                action(*strong);
                                return true;
                              });
}

// Shorthand for Executor::shared().isMainThread().
bool isMainThread();

}  // namespace platform

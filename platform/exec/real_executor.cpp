/*
 * Provides the executor the running program uses: the main queue comes from the main run loop, the
 * global queue is a pool, and each serial queue is a new SerialQueue. Timers wait on a private run
 * loop served by a detached thread, and each firing is posted to the timer's queue.
 * Executor::shared() answers whatever installExecutor() last stored, and falls back to this real
 * executor when nothing is stored.
 */
#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/exec/executor.h"
#include "platform/exec/executor_install.h"
#include "platform/exec/loop_access.h"
#include "platform/exec/serial_queue.h"

namespace platform {

namespace {

// Queues and timers of the running program. Timers wait on a private run loop on a thread of their
// own and hand each firing to their queue.
class RealExecutor final : public Executor {
 public:
  // The detached thread keeps `this`, and realExecutor() never deletes the object, so the pointer
  // stays usable. timerLoop_ is initialized before this body runs.
  RealExecutor() : main_(RunLoop::main().queue()), global_(std::make_shared<detail::GlobalPool>()) {
    std::thread([this] { timerLoop_.run(); }).detach();
  }

  Clock& clock() override { return RealClock::instance(); }
  std::weak_ptr<const void> lifetime() const override { return lifetime_; }
  QueuePtr mainQueue() override { return main_; }
  QueuePtr globalQueue() override { return global_; }
  QueuePtr makeSerialQueue(std::string name) override { return std::make_shared<detail::SerialQueue>(std::move(name)); }

  Timer scheduleTimer(QueuePtr queue, TimerSpec timing, std::function<void()> handler) override {
    if (!handler) throw std::invalid_argument("Executor::scheduleTimer: empty handler");
    return scheduleTimerChecked(std::move(queue), timing, [handler = std::move(handler)] {
      handler();
      return true;
    });
  }
  using Executor::scheduleTimer;

  FdSource addFdSource(int fd, short events, RunLoop::FdCallback callback) override {
    return RunLoop::main().addFdSource(fd, events, std::move(callback));
  }
  WaitObserver addBeforeWaitObserver(RunLoop::BeforeWaitCallback callback) override {
    return RunLoop::main().addBeforeWaitObserver(std::move(callback));
  }
  bool isMainThread() const override { return RunLoop::isMainThread(); }
  void runMain() override { RunLoop::main().run(); }
  void stopMain() override { RunLoop::main().stop(); }
  void runMainUntil(const std::function<bool()>& done) override { RunLoop::main().runUntil(done); }

 private:
  Timer scheduleTimerChecked(QueuePtr queue, TimerSpec timing, std::function<bool()> fire) override {
    if (!queue) throw std::invalid_argument("Executor::scheduleTimer: no queue");
    auto state = std::make_shared<detail::TimerState>();
    state->timing = timing;
    state->setHandler(std::move(fire));
    // Runs on the timer thread. It drops the firing when the timer has ended, or when an earlier
    // firing is still queued and not yet run, so a busy queue holds at most one pending firing per
    // timer. The flag is cleared before runFiring, so a deadline that passes during the handler
    // queues another firing.
    detail::RunLoopAccess::addTimer(timerLoop_, state, [state, queue] {
      if (!state->live() || state->firingQueued.exchange(true)) return;
      queue->async([state] {
        state->firingQueued.store(false);
        state->runFiring();
      });
    });
    return Timer(state);
  }

  QueuePtr main_;
  QueuePtr global_;
  RunLoop timerLoop_ = detail::RunLoopAccess::makeOrEnd("run loop");
  std::shared_ptr<const void> lifetime_ = std::make_shared<int>(0);  // never ends
};

// Null means no manual executor is installed, and shared() answers the real one.
std::atomic<Executor*> installed{nullptr};

RealExecutor& realExecutor() {
  // Never destroyed: its threads serve until the process ends.
  static RealExecutor* executor = new RealExecutor();
  return *executor;
}

}  // namespace

Executor& Executor::real() { return realExecutor(); }

Executor& Executor::shared() {
  if (Executor* executor = installed.load()) return *executor;
  return realExecutor();
}

bool isMainThread() { return Executor::shared().isMainThread(); }

// Returns the previous executor, so nested installs are undone by restoring in reverse order.
Executor* detail::installExecutor(Executor* executor) { return installed.exchange(executor); }

}  // namespace platform

#pragma once
// ManualExecutor: a deterministic executor for tests. Every queue (main, global, serial) runs on the
// test thread, only when the test calls runUntilIdle() or advance(); time is a ManualClock that
// moves only by advance(); timers fire in deadline order (ties in scheduling order).
//
// Installed as Executor::shared() from construction to destruction (restoring the previous one);
// make it on the test thread and use it from there. Its queues may outlive it (a network worker can
// still hold one when the test ends): work posted to them afterwards is dropped, never run.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/exec/executor.h"

namespace platform {

namespace detail {
class ManualQueue;
struct ManualExecutorLink;
}  // namespace detail

class ManualExecutor final : public Executor {
 public:
  explicit ManualExecutor(WallTime start = ManualClock::defaultStart());
  ~ManualExecutor() override;
  ManualExecutor(const ManualExecutor&) = delete;
  ManualExecutor& operator=(const ManualExecutor&) = delete;

  ManualClock& manualClock() { return clock_; }
  Clock& clock() override { return clock_; }
  std::weak_ptr<const void> lifetime() const override { return lifetime_; }
  QueuePtr mainQueue() override;
  QueuePtr globalQueue() override;
  QueuePtr makeSerialQueue(std::string name) override;
  Timer scheduleTimer(QueuePtr queue, TimerSpec timing, std::function<void()> handler) override;
  using Executor::scheduleTimer;
  FdSource addFdSource(int fd, short events, RunLoop::FdCallback callback) override;
  WaitObserver addBeforeWaitObserver(RunLoop::BeforeWaitCallback callback) override;
  bool isMainThread() const override;
  void runMain() override {}
  void stopMain() override {}
  void runMainUntil(const std::function<bool()>& done) override {
    while (!done() && runUntilIdle() > 0) {}
  }

  // Runs posted tasks of every queue, oldest first across queues, ready fd sources and the
  // before-wait observers, until none is left; returns how many tasks ran. Does not move time.
  std::size_t runUntilIdle();
  // Moves time forward by `by`, firing every timer due on the way in deadline order with the clock
  // set to each deadline, running the queues idle after each; then the clock stands at now + by.
  void advance(Duration by);
  // Same as advance(deadline - now) when the deadline is ahead; time never moves back here.
  void advanceTo(WallTime deadline);
  // Timers still scheduled (not cancelled, not finished).
  std::size_t pendingTimers() const;
  // Tasks waiting on all queues.
  std::size_t pendingTasks() const;
  // When the earliest live timer is due next; empty when no timer is scheduled.
  std::optional<WallTime> nextTimerDeadline() const;

 private:
  friend class detail::ManualQueue;
  struct PendingTask {
    std::shared_ptr<detail::ManualQueue> queue;
    std::uint64_t sequence;
    std::function<void()> task;
  };
  struct TimerEntry {
    std::shared_ptr<detail::TimerState> state;
    QueuePtr queue;
  };

  Timer scheduleTimerChecked(QueuePtr queue, TimerSpec timing, std::function<bool()> fire) override;
  void enqueue(std::shared_ptr<detail::ManualQueue> queue, std::function<void()> task);
  // Runs the oldest task (of `only`, posted before `before`, when given); false when there is none.
  bool runOneTask(const detail::ManualQueue* only = nullptr, std::uint64_t before = UINT64_MAX);
  // Fires the earliest live timer due by `by`; false when there is none.
  bool fireOneTimer(WallTime by);
  // Takes the entry of a cancelled timer out (empty when it is not scheduled here).
  TimerEntry takeTimer(const detail::TimerState* state);
  void runTask(PendingTask& pending);

  ManualClock clock_;
  // Shared with the queues, which reach the executor only through it while it lives.
  std::shared_ptr<detail::ManualExecutorLink> link_;
  std::shared_ptr<const void> lifetime_ = std::make_shared<int>(0);  // held by nothing else
  std::thread::id owner_;
  Executor* previous_ = nullptr;
  mutable std::mutex mutex_;  // tasks_ and timers_: code under test may post from its own threads
  std::deque<PendingTask> tasks_;
  std::vector<TimerEntry> timers_;
  std::uint64_t taskSequence_ = 0;
  std::uint64_t timerSequence_ = 0;
  int offMainDepth_ = 0;  // tasks of queues other than the main queue running on the test thread
  QueuePtr main_;
  QueuePtr global_;
  RunLoop fdLoop_;
};

}  // namespace platform

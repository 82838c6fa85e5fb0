#include "platform/exec/manual_executor.h"

#include <algorithm>
#include <stdexcept>

#include "platform/exec/executor_install.h"
#include "platform/exec/loop_access.h"

namespace platform {

namespace detail {

// The executor as its queues see it: cleared when the executor is destroyed, so a queue still held
// elsewhere (by a session worker finishing a request after the test, say) never reaches freed
// memory. The mutex makes a post from another thread and the executor's end exclusive.
struct ManualExecutorLink {
  std::mutex mutex;
  ManualExecutor* executor = nullptr;
};

class ManualQueue final : public Queue, public std::enable_shared_from_this<ManualQueue> {
 public:
  ManualQueue(std::shared_ptr<ManualExecutorLink> link, std::string name, bool serial, bool isMain)
      : link_(std::move(link)), name_(std::move(name)), serial_(serial), isMain_(isMain) {}

  const std::string& name() const override { return name_; }
  bool isSerial() const override { return serial_; }
  bool isMain() const { return isMain_; }

  void async(Task task) override {
    {
      std::lock_guard lock(link_->mutex);
      if (link_->executor) {
        link_->executor->enqueue(shared_from_this(), std::move(task));
        return;
      }
    }
    // The executor is gone: nothing will ever run the task. It is dropped here, outside the lock,
    // as the executor drops the tasks still pending when it ends.
  }

  void sync(Task task) override {
    ManualExecutor* executor = liveExecutor();
    if (isCurrent() || !executor) {
      task();
      return;
    }
    // Everything posted to this queue before the sync runs first, as on a real serial queue.
    if (serial_) {
      std::uint64_t before;
      {
        std::lock_guard lock(executor->mutex_);
        before = executor->taskSequence_ + 1;
      }
      while (executor->runOneTask(this, before)) {}
    }
    QueueFrame frame(this);
    if (!isMain_) ++executor->offMainDepth_;
    struct Leave {
      ManualExecutor& e;
      bool counted;
      ~Leave() {
        if (counted) --e.offMainDepth_;
      }
    } leave{*executor, !isMain_};
    task();
  }

  bool isCurrent() const override {
    if (QueueFrame::contains(this)) return true;
    if (!isMain_) return false;
    std::lock_guard lock(link_->mutex);
    return link_->executor && link_->executor->isMainThread();
  }
  // Its tasks run when the test advances the executor, never while a thread waits for them.
  bool runsOnItsOwn() const override { return false; }

 private:
  ManualExecutor* liveExecutor() const {
    std::lock_guard lock(link_->mutex);
    return link_->executor;
  }

  std::shared_ptr<ManualExecutorLink> link_;
  std::string name_;
  bool serial_;
  bool isMain_;
};

}  // namespace detail

ManualExecutor::ManualExecutor(WallTime start)
    : clock_(start),
      link_(std::make_shared<detail::ManualExecutorLink>()),
      owner_(std::this_thread::get_id()),
      fdLoop_(detail::RunLoopAccess::makeOrEnd("run loop")) {
  link_->executor = this;
  main_ = std::make_shared<detail::ManualQueue>(link_, "main", true, true);
  global_ = std::make_shared<detail::ManualQueue>(link_, "global", false, false);
  previous_ = detail::installExecutor(this);
}

ManualExecutor::~ManualExecutor() {
  detail::installExecutor(previous_);
  {
    std::lock_guard lock(link_->mutex);
    link_->executor = nullptr;  // from here on, posts to this executor's queues are dropped
  }
  // Pending work is dropped outside the lock: destroying a task may post or cancel.
  std::deque<PendingTask> tasks;
  std::vector<TimerEntry> timers;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
    timers.swap(timers_);
  }
}

QueuePtr ManualExecutor::mainQueue() { return main_; }
QueuePtr ManualExecutor::globalQueue() { return global_; }
QueuePtr ManualExecutor::makeSerialQueue(std::string name) {
  return std::make_shared<detail::ManualQueue>(link_, std::move(name), true, false);
}

Timer ManualExecutor::scheduleTimer(QueuePtr queue, TimerSpec timing, std::function<void()> handler) {
  if (!handler) throw std::invalid_argument("Executor::scheduleTimer: empty handler");
  return scheduleTimerChecked(std::move(queue), timing, [handler = std::move(handler)] {
    handler();
    return true;
  });
}

Timer ManualExecutor::scheduleTimerChecked(QueuePtr queue, TimerSpec timing, std::function<bool()> fire) {
  if (!queue) throw std::invalid_argument("Executor::scheduleTimer: no queue");
  auto state = std::make_shared<detail::TimerState>();
  state->timing = timing;
  state->deadline = timing.deadline;
  state->setHandler(std::move(fire));
  // A cancel drops the entry at once, with the queue it holds.
  state->setUnschedule([link = std::weak_ptr(link_), raw = state.get()] {
    auto held = link.lock();
    if (!held) return;
    TimerEntry dropped;  // destroyed after both locks are released
    std::lock_guard linkLock(held->mutex);
    if (held->executor) dropped = held->executor->takeTimer(raw);
  });
  std::lock_guard lock(mutex_);
  state->sequence = ++timerSequence_;
  timers_.push_back({state, std::move(queue)});
  return Timer(state);
}

FdSource ManualExecutor::addFdSource(int fd, short events, RunLoop::FdCallback callback) {
  return fdLoop_.addFdSource(fd, events, std::move(callback));
}

WaitObserver ManualExecutor::addBeforeWaitObserver(RunLoop::BeforeWaitCallback callback) {
  return fdLoop_.addBeforeWaitObserver(std::move(callback));
}

bool ManualExecutor::isMainThread() const { return std::this_thread::get_id() == owner_ && offMainDepth_ == 0; }

void ManualExecutor::enqueue(std::shared_ptr<detail::ManualQueue> queue, std::function<void()> task) {
  if (!task) throw std::invalid_argument("Queue::async: empty task on \"" + queue->name() + "\"");
  std::lock_guard lock(mutex_);
  tasks_.push_back({std::move(queue), ++taskSequence_, std::move(task)});
}

void ManualExecutor::runTask(PendingTask& pending) {
  detail::QueueFrame frame(pending.queue.get());
  const bool offMain = !pending.queue->isMain();
  if (offMain) ++offMainDepth_;
  struct Leave {
    int& depth;
    bool counted;
    ~Leave() {
      if (counted) --depth;
    }
  } leave{offMainDepth_, offMain};
  pending.task();
}

bool ManualExecutor::runOneTask(const detail::ManualQueue* only, std::uint64_t before) {
  PendingTask pending;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const PendingTask& t) {
      return (!only || t.queue.get() == only) && t.sequence < before;
    });
    if (it == tasks_.end()) return false;
    pending = std::move(*it);
    tasks_.erase(it);
  }
  runTask(pending);
  return true;
}

ManualExecutor::TimerEntry ManualExecutor::takeTimer(const detail::TimerState* state) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(timers_.begin(), timers_.end(), [&](const TimerEntry& t) { return t.state.get() == state; });
  if (it == timers_.end()) return {};
  TimerEntry taken = std::move(*it);
  timers_.erase(it);
  return taken;
}

bool ManualExecutor::fireOneTimer(WallTime by) {
  TimerEntry entry;
  WallTime firing;
  std::vector<TimerEntry> dead;  // dropped after the lock is released: they may hold anything
  {
    std::lock_guard lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->state->live()) {
        ++it;
      } else {
        dead.push_back(std::move(*it));
        it = timers_.erase(it);
      }
    }
    auto earliest = std::min_element(timers_.begin(), timers_.end(), [](const TimerEntry& a, const TimerEntry& b) {
      return std::tie(a.state->deadline, a.state->sequence) < std::tie(b.state->deadline, b.state->sequence);
    });
    if (earliest == timers_.end() || earliest->state->deadline > by) return false;
    firing = earliest->state->deadline;
    if (earliest->state->timing.repeats()) {
      // Firings missed because the clock was set forward coalesce into this one, as on the real loop.
      const auto interval = earliest->state->timing.interval;
      const WallTime now = std::max(clock_.now(), firing);
      WallTime next = firing + interval;
      if (next <= now) next += interval * ((now - next) / interval + 1);
      earliest->state->deadline = next;
      entry = *earliest;
    } else {
      entry = std::move(*earliest);
      timers_.erase(earliest);
    }
  }
  if (clock_.now() < firing) clock_.set(firing);
  if (!entry.state->firingQueued.exchange(true)) {
    auto state = entry.state;
    entry.queue->async([state] {
      state->firingQueued.store(false);
      state->runFiring();
    });
  }
  return true;
}

std::size_t ManualExecutor::runUntilIdle() {
  if (std::this_thread::get_id() != owner_)
    throw std::logic_error("ManualExecutor::runUntilIdle: call it on the thread that made the executor");
  std::size_t ran = 0;
  for (;;) {
    if (runOneTask()) {
      ++ran;
      continue;
    }
    if (fireOneTimer(clock_.now())) continue;
    if (fdLoop_.runOnce(std::chrono::milliseconds(0)) > 0) continue;
    // An observer may have served something that posted tasks without counting as a callback.
    if (pendingTasks() > 0) continue;
    return ran;
  }
}

void ManualExecutor::advance(Duration by) {
  if (by < Duration(0)) throw std::invalid_argument("ManualExecutor::advance: time moves forward only");
  advanceTo(clock_.now() + by);
}

void ManualExecutor::advanceTo(WallTime deadline) {
  runUntilIdle();
  while (fireOneTimer(deadline)) runUntilIdle();
  if (clock_.now() < deadline) clock_.set(deadline);
  runUntilIdle();
}

std::size_t ManualExecutor::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return std::count_if(timers_.begin(), timers_.end(), [](const TimerEntry& t) { return t.state->live(); });
}

std::optional<WallTime> ManualExecutor::nextTimerDeadline() const {
  std::lock_guard lock(mutex_);
  std::optional<WallTime> earliest;
  for (const auto& t : timers_)
    if (t.state->live() && (!earliest || t.state->deadline < *earliest)) earliest = t.state->deadline;
  return earliest;
}

std::size_t ManualExecutor::pendingTasks() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace platform

#include "platform/exec/run_loop.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <exception>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/exec/unique_fd.h"
#include "platform/log/system_log.h"
#include "platform/exec/loop_access.h"
#include "platform/exec/sync_handshake.h"

namespace platform {

namespace detail {

struct FdSourceState {
  int fd;
  std::atomic<short> events;
  RunLoop::FdCallback callback;
  std::atomic<bool> active{true};
  std::weak_ptr<RunLoopCore> loop;
};

struct WaitObserverState {
  RunLoop::BeforeWaitCallback callback;
  std::atomic<bool> active{true};
  std::weak_ptr<RunLoopCore> loop;
};

struct RunLoopCore : std::enable_shared_from_this<RunLoopCore> {
  struct TimerSlot {
    std::shared_ptr<TimerState> state;
    std::function<void()> onDue;  // runs on the loop's thread when the deadline has passed
  };

  bool isMain = false;
  std::string name;
  UniqueFd wakeFd;
  UniqueFd timerFd;

  mutable std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  std::vector<std::shared_ptr<FdSourceState>> sources;
  std::vector<std::shared_ptr<WaitObserverState>> observers;
  std::map<std::pair<WallTime, std::uint64_t>, TimerSlot> timers;  // by deadline, then schedule order
  std::uint64_t timerSequence = 0;

  std::atomic<bool> running{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<std::thread::id> runner{};
  bool pollFailing = false;  // on the loop's thread: the failure is logged once, until poll works again

  RunLoopCore(std::string loopName, UniqueFd wake, UniqueFd timer)
      : name(std::move(loopName)), wakeFd(std::move(wake)), timerFd(std::move(timer)) {}

  // Fails when the system refuses a descriptor (the process is out of them, or the kernel out of
  // memory); a descriptor made before the failure goes with the failure.
  static Result<std::shared_ptr<RunLoopCore>> make(std::string name) {
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return descriptorError(name, "wake", errno);
    UniqueFd timer(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer) return descriptorError(name, "timer", errno);
    return std::make_shared<RunLoopCore>(std::move(name), std::move(wake), std::move(timer));
  }

  static Error descriptorError(const std::string& name, const char* which, int error) {
    return Error(kFileErrorDomain, error,
                 "RunLoop \"" + name + "\": cannot create its " + which + " descriptor: " + std::strerror(error));
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd.get(), &one, sizeof one);
  }

  void post(std::function<void()> task) {
    if (!task) throw std::invalid_argument("RunLoop::post: empty task on \"" + name + "\"");
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    wake();
  }

  void addTimer(std::shared_ptr<TimerState> state, std::function<void()> onDue) {
    // A cancel drops the slot at once, with the queue its action holds, not at the old deadline.
    state->setUnschedule([loop = weak_from_this(), raw = state.get()] {
      if (auto core = loop.lock()) core->removeTimer(raw);
    });
    {
      std::lock_guard lock(mutex);
      state->sequence = ++timerSequence;
      state->deadline = state->timing.deadline;
      const auto key = std::make_pair(state->deadline, state->sequence);
      timers.emplace(key, TimerSlot{std::move(state), std::move(onDue)});
    }
    wake();
  }

  // Never destroys what a timer or source holds (its callback may hold the last reference to a
  // queue whose end waits for a thread that is waiting for this mutex) while the mutex is held:
  // dead entries are moved out and dropped after unlocking.
  void removeTimer(const TimerState* state) {
    std::optional<decltype(timers)::node_type> dead;
    {
      std::lock_guard lock(mutex);
      auto it = timers.find({state->deadline, state->sequence});
      if (it != timers.end() && it->second.state.get() == state) dead = timers.extract(it);
    }
    if (dead) wake();
  }

  template <typename State>
  void removeEntry(std::vector<std::shared_ptr<State>>& entries, const State* entry) {
    std::vector<std::shared_ptr<State>> dead;
    {
      std::lock_guard lock(mutex);
      for (auto it = entries.begin(); it != entries.end();) {
        if (it->get() == entry) {
          dead.push_back(std::move(*it));
          it = entries.erase(it);
        } else {
          ++it;
        }
      }
    }
    wake();
  }
  void removeSource(const FdSourceState* source) { removeEntry(sources, source); }
  void removeObserver(const WaitObserverState* observer) { removeEntry(observers, observer); }

  // Lets each observer serve what its library holds already; answers the shortest wait they allow.
  // An observer that allows none counts as a callback run, so a caller serving until idle goes on.
  RunLoop::WaitLimit runObservers(int& ran) {
    std::vector<std::shared_ptr<WaitObserverState>> current;
    {
      std::lock_guard lock(mutex);
      current = observers;
    }
    RunLoop::WaitLimit limit;
    for (const auto& observer : current) {
      if (stopRequested.load()) break;
      if (!observer->active.load()) continue;
      RunLoop::WaitLimit allowed = observer->callback();
      if (!allowed) continue;
      allowed = std::max(*allowed, std::chrono::milliseconds(0));
      if (*allowed == std::chrono::milliseconds(0)) ++ran;
      if (!limit || *allowed < *limit) limit = allowed;
    }
    return limit;
  }

  // Arms the timer descriptor for the earliest live deadline; answers whether tasks are waiting.
  bool prepareWait() {
    std::vector<TimerSlot> dead;  // dropped after the lock is released
    std::lock_guard lock(mutex);
    while (!timers.empty() && !timers.begin()->second.state->live())
      dead.push_back(std::move(timers.extract(timers.begin()).mapped()));
    itimerspec timing{};
    if (!timers.empty()) {
      auto since = timers.begin()->first.first.time_since_epoch();
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
      if (ns <= 0) ns = 1;  // a zero value would disarm the descriptor
      timing.it_value.tv_sec = ns / 1'000'000'000;
      timing.it_value.tv_nsec = ns % 1'000'000'000;
    }
    ::timerfd_settime(timerFd.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &timing, nullptr);
    return !tasks.empty();
  }

  // Takes out every timer due by now, re-inserting repeating ones at their next deadline.
  std::vector<TimerSlot> takeDueTimers() {
    std::vector<TimerSlot> due;
    std::vector<TimerSlot> dead;  // dropped after the lock is released
    const WallTime now = RealClock::instance().now();
    std::lock_guard lock(mutex);
    while (!timers.empty() && timers.begin()->first.first <= now) {
      auto node = timers.extract(timers.begin());
      TimerSlot& slot = node.mapped();
      if (!slot.state->live()) {
        dead.push_back(std::move(slot));
        continue;
      }
      if (!slot.state->timing.repeats()) {
        due.push_back(std::move(slot));
        continue;
      }
      due.push_back(slot);
      // Firings missed while the loop was busy (or the clock jumped) coalesce into this one.
      const auto interval = slot.state->timing.interval;
      WallTime next = slot.state->deadline + interval;
      if (next <= now) next += interval * ((now - next) / interval + 1);
      slot.state->deadline = next;
      node.key() = {next, slot.state->sequence};
      timers.insert(std::move(node));
    }
    return due;
  }

  // poll refused the whole set (no kernel memory, or more sources than the descriptor limit).
  // The loop goes on with its own two descriptors, so tasks, timers and stop() keep working and a
  // task may still remove sources; the sources wait until poll takes the set again.
  void waitAfterPollFailed(std::vector<pollfd>& fds, int waitMs) {
    const int error = errno;
    for (auto& fd : fds) fd.revents = 0;
    if (!pollFailing) {
      pollFailing = true;
      systemLog(SystemLogPriority::Error, "platform",
                "RunLoop \"" + name + "\": poll over " + std::to_string(fds.size()) +
                    " descriptors failed: " + std::strerror(error) + "; its descriptor sources wait until it succeeds");
    }
    if (::poll(fds.data(), 2, waitMs) < 0) {
      for (auto& fd : fds) fd.revents = 0;
    }
  }

  int serve(std::chrono::milliseconds timeout) {
    int ran = 0;
    // First, so that what the observers serve may post tasks and arm timers for this turn.
    const RunLoop::WaitLimit allowed = runObservers(ran);
    const bool tasksWaiting = prepareWait();
    std::vector<std::shared_ptr<FdSourceState>> watched;
    std::vector<pollfd> fds;
    fds.push_back({wakeFd.get(), POLLIN, 0});
    fds.push_back({timerFd.get(), POLLIN, 0});
    {
      std::lock_guard lock(mutex);
      watched = sources;
    }
    for (const auto& source : watched) fds.push_back({source->fd, source->events.load(), 0});

    int waitMs = tasksWaiting || stopRequested.load() ? 0 : static_cast<int>(timeout.count());
    if (allowed) {
      const int limitMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(allowed->count(), INT_MAX));
      waitMs = waitMs < 0 ? limitMs : std::min(waitMs, limitMs);
    }
    const int ready = ::poll(fds.data(), fds.size(), waitMs);
    if (ready < 0 && errno != EINTR)
      waitAfterPollFailed(fds, waitMs);
    else if (ready >= 0)
      pollFailing = false;

    std::uint64_t counter;
    if (fds[0].revents & POLLIN) [[maybe_unused]]
      auto r = ::read(wakeFd.get(), &counter, sizeof counter);
    if (fds[1].revents & POLLIN) [[maybe_unused]]
      auto r = ::read(timerFd.get(), &counter, sizeof counter);

    // Tasks posted before this turn; those they post wait for the next turn, so stop() is prompt.
    std::size_t taskBudget;
    {
      std::lock_guard lock(mutex);
      taskBudget = tasks.size();
    }
    for (; taskBudget > 0 && !stopRequested.load(); --taskBudget) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (tasks.empty()) break;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      detail::runTaskReportingExceptions(name, task);
      ++ran;
    }
    if (!stopRequested.load()) {
      for (auto& slot : takeDueTimers()) {
        if (stopRequested.load()) break;
        slot.onDue();
        ++ran;
      }
    }
    for (std::size_t i = 0; i < watched.size() && !stopRequested.load(); ++i) {
      const short revents = fds[i + 2].revents;
      auto& source = watched[i];
      if (revents == 0 || !source->active.load()) continue;
      source->callback(revents);
      ++ran;
      // A closed descriptor would report POLLNVAL forever; the source ends with it.
      if (revents & POLLNVAL) FdSource(source).remove();
    }
    // Once more at the end: what the turn's work left buffered is served within the turn, so the
    // caller's check after it (runUntil's done()) sees it, rather than after the next wait.
    if (!stopRequested.load()) runObservers(ran);
    return ran;
  }
};

}  // namespace detail

void FdSource::remove() {
  if (!state_) return;
  if (!state_->active.exchange(false)) return;
  if (auto loop = state_->loop.lock()) loop->removeSource(state_.get());
}

bool FdSource::isActive() const { return state_ && state_->active.load(); }

void FdSource::setEvents(short events) {
  if (!state_ || state_->events.exchange(events) == events) return;
  if (auto loop = state_->loop.lock()) loop->wake();  // a wait in progress takes the new events
}

void WaitObserver::remove() {
  if (!state_) return;
  if (!state_->active.exchange(false)) return;
  if (auto loop = state_->loop.lock()) loop->removeObserver(state_.get());
}

bool WaitObserver::isActive() const { return state_ && state_->active.load(); }

namespace {

// The loop as a queue: its tasks run inside the loop's frame.
class LoopQueue final : public Queue {
 public:
  explicit LoopQueue(std::shared_ptr<detail::RunLoopCore> core) : core_(std::move(core)) {}
  const std::string& name() const override { return core_->name; }
  bool isSerial() const override { return true; }
  void async(Task task) override {
    auto core = core_;  // the task may release this queue before post returns
    core->post(std::move(task));
  }
  void sync(Task task) override {
    if (isCurrent()) {
      task();
      return;
    }
    // Work sent to a loop runs on the loop's thread: main-thread-only code stays on the main thread.
    struct Completion {
      std::mutex mutex;
      std::condition_variable finished;
      bool done = false;
      std::exception_ptr error;
    };
    auto completion = std::make_shared<Completion>();
    core_->post([completion, &task] {
      try {
        task();
      } catch (...) {
        completion->error = std::current_exception();
      }
      std::lock_guard lock(completion->mutex);
      completion->done = true;
      completion->finished.notify_all();
    });
    std::unique_lock lock(completion->mutex);
    completion->finished.wait(lock, [&] { return completion->done; });
    if (completion->error) std::rethrow_exception(completion->error);
  }
  bool isCurrent() const override {
    return (core_->isMain && RunLoop::isMainThread()) || detail::QueueFrame::contains(core_.get());
  }

 private:
  std::shared_ptr<detail::RunLoopCore> core_;
};

class RunGuard {
 public:
  explicit RunGuard(detail::RunLoopCore& core) : core_(core) {
    if (core_.running.exchange(true))
      throw std::logic_error("RunLoop: the loop \"" + core_.name + "\" is already running; runs do not nest");
    if (core_.isMain && !RunLoop::isMainThread()) {
      core_.running.store(false);
      throw std::logic_error("RunLoop: the main run loop runs only on the main thread");
    }
    core_.runner.store(std::this_thread::get_id());
  }
  ~RunGuard() {
    core_.runner.store(std::thread::id{});
    core_.running.store(false);
  }

 private:
  detail::RunLoopCore& core_;
};

}  // namespace

RunLoop::RunLoop(std::shared_ptr<detail::RunLoopCore> core) : core_(std::move(core)) {}

RunLoop::~RunLoop() = default;
RunLoop::RunLoop(RunLoop&&) noexcept = default;
RunLoop& RunLoop::operator=(RunLoop&&) noexcept = default;

Result<RunLoop> RunLoop::make(std::string name) {
  auto core = detail::RunLoopCore::make(std::move(name));
  if (!core) return std::move(core).error();
  return RunLoop(std::move(core).value());
}

RunLoop detail::RunLoopAccess::makeOrEnd(std::string name) {
  auto made = RunLoop::make(std::move(name));
  if (!made) {
    systemLog(SystemLogPriority::Critical, "platform", made.errorMessage() + "; the program cannot go on without it");
    std::abort();
  }
  return std::move(made).value();
}

RunLoop& RunLoop::main() {
  // Never destroyed: tasks and timers may still reach it while the process exits.
  static RunLoop* loop = [] {
    auto* created = new RunLoop(detail::RunLoopAccess::makeOrEnd("main"));
    created->core_->isMain = true;
    return created;
  }();
  return *loop;
}

bool RunLoop::isMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

void RunLoop::post(std::function<void()> task) {
  auto core = core_;  // the task may destroy this loop before post returns
  core->post(std::move(task));
}

FdSource RunLoop::addFdSource(int fd, short events, FdCallback callback) {
  if (fd < 0) throw std::invalid_argument("RunLoop::addFdSource: invalid descriptor");
  if (!callback) throw std::invalid_argument("RunLoop::addFdSource: empty callback");
  auto state = std::make_shared<detail::FdSourceState>();
  state->fd = fd;
  state->events = events;
  state->callback = std::move(callback);
  state->loop = core_;
  {
    std::lock_guard lock(core_->mutex);
    core_->sources.push_back(state);
  }
  core_->wake();
  return FdSource(std::move(state));
}

WaitObserver RunLoop::addBeforeWaitObserver(BeforeWaitCallback callback) {
  if (!callback) throw std::invalid_argument("RunLoop::addBeforeWaitObserver: empty callback");
  auto state = std::make_shared<detail::WaitObserverState>();
  state->callback = std::move(callback);
  state->loop = core_;
  {
    std::lock_guard lock(core_->mutex);
    core_->observers.push_back(state);
  }
  core_->wake();  // a wait in progress ends, so the observer is asked before the next one
  return WaitObserver(std::move(state));
}

Timer RunLoop::addTimer(TimerSpec timing, std::function<void()> handler) {
  if (!handler) throw std::invalid_argument("RunLoop::addTimer: empty handler");
  auto state = std::make_shared<detail::TimerState>();
  state->timing = timing;
  state->setHandler([handler = std::move(handler)] {
    handler();
    return true;
  });
  core_->addTimer(state, [state] { state->runFiring(); });
  return Timer(state);
}

void RunLoop::run() {
  RunGuard guard(*core_);
  detail::QueueFrame frame(core_.get());
  while (!core_->stopRequested.load()) core_->serve(std::chrono::milliseconds(-1));
  core_->stopRequested.store(false);
}

void RunLoop::runUntil(const std::function<bool()>& done) {
  if (isCurrent()) {
    while (!done() && !core_->stopRequested.load()) core_->serve(std::chrono::milliseconds(-1));
    return;
  }
  RunGuard guard(*core_);
  detail::QueueFrame frame(core_.get());
  while (!done() && !core_->stopRequested.load()) core_->serve(std::chrono::milliseconds(-1));
}

int RunLoop::runOnce(std::chrono::milliseconds timeout) {
  RunGuard guard(*core_);
  detail::QueueFrame frame(core_.get());
  int ran = core_->serve(timeout);
  core_->stopRequested.store(false);
  return ran;
}

void RunLoop::stop() {
  core_->stopRequested.store(true);
  core_->wake();
}

bool RunLoop::isRunning() const { return core_->running.load(); }

bool RunLoop::isCurrent() const { return core_->running.load() && core_->runner.load() == std::this_thread::get_id(); }

QueuePtr RunLoop::queue() { return std::make_shared<LoopQueue>(core_); }

void detail::RunLoopAccess::addTimer(RunLoop& loop, std::shared_ptr<TimerState> state, std::function<void()> onDue) {
  loop.core_->addTimer(std::move(state), std::move(onDue));
}

}  // namespace platform

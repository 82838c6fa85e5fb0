#pragma once
// RunLoop: a poll-based loop serving posted tasks, file-descriptor sources and timers on the thread
// that runs it. RunLoop::main() is the program's main run loop (its tasks are the main queue); other
// loops serve private threads, such as the executor's timer thread.
//
// Runs never nest: run() refuses while the loop is already running, on any thread. The one
// exception is runUntil(), the wait of a modal dialog: on the thread running the loop it serves
// the loop inside the callback in progress.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/data/result.h"
#include "platform/exec/queue.h"
#include "platform/exec/timer.h"

namespace platform {

namespace detail {
struct FdSourceState;
struct WaitObserverState;
struct RunLoopCore;
struct RunLoopAccess;
}  // namespace detail

// A handle on one file-descriptor source. Dropping the handle does not remove the source.
class FdSource {
 public:
  FdSource() = default;
  explicit FdSource(std::shared_ptr<detail::FdSourceState> state) : state_(std::move(state)) {}
  // Stops watching the descriptor (the descriptor itself stays open); idempotent, any thread.
  void remove();
  bool isActive() const;
  // Watches for these poll events from the loop's next wait on (a library that asks for POLLOUT
  // only while it has something to write); any thread.
  void setEvents(short events);

 private:
  std::shared_ptr<detail::FdSourceState> state_;
};

// A handle on one before-waiting observer (RunLoop::addBeforeWaitObserver). Dropping the handle
// does not remove the observer.
class WaitObserver {
 public:
  WaitObserver() = default;
  explicit WaitObserver(std::shared_ptr<detail::WaitObserverState> state) : state_(std::move(state)) {}
  // The observer is not called again; idempotent, any thread.
  void remove();
  bool isActive() const;

 private:
  std::shared_ptr<detail::WaitObserverState> state_;
};

class RunLoop {
 public:
  // Called with the poll events that occurred (POLLIN, POLLOUT, POLLERR, POLLHUP, ...).
  using FdCallback = std::function<void(short revents)>;
  // How long the loop may wait for its descriptors at most; empty: as long as it likes.
  using WaitLimit = std::optional<std::chrono::milliseconds>;
  // Called before the loop waits; answers the longest wait it allows (zero: none at all).
  using BeforeWaitCallback = std::function<WaitLimit()>;

  // A loop of its own, named in its log lines. Fails when the system refuses the loop its wake
  // and timer descriptors (the process is out of descriptors, or the kernel out of memory).
  static Result<RunLoop> make(std::string name = "run loop");
  ~RunLoop();
  RunLoop(RunLoop&&) noexcept;
  RunLoop& operator=(RunLoop&&) noexcept;
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The main run loop; created on first use, lives for the whole process. The program cannot go
  // on without it: when its descriptors are refused, that is logged and the process aborts.
  static RunLoop& main();
  // True on the process's main thread (the thread whose id is the process id).
  static bool isMainThread();

  // Posts a task to run on the loop's thread, in posting order; any thread.
  void post(std::function<void()> task);
  // Watches fd for the poll events given; the callback runs on the loop's thread while the
  // condition holds (level-triggered). Any thread.
  FdSource addFdSource(int fd, short events, FdCallback callback);
  // Calls the callback on the loop's thread at the start of every turn, before the loop waits in
  // poll, and again at the turn's end. It is for a library that reads its descriptor into a buffer
  // of its own: whatever it read while waiting for a reply (in any task, timer or callback) is
  // there while the descriptor shows nothing, so poll would sleep on it. The callback serves what
  // is buffered and answers how long the loop may wait: zero while more is buffered, or the
  // library's own next deadline (the answer at a turn's end only counts when it is zero). Like a
  // source's callback, it must bear being entered again from a nested runUntil(). Any thread.
  WaitObserver addBeforeWaitObserver(BeforeWaitCallback callback);
  // A timer served by this loop, by the real wall clock; the handler runs on the loop's thread.
  Timer addTimer(TimerSpec timing, std::function<void()> handler);

  // Serves the loop on the calling thread until stop(). Throws std::logic_error when the loop is
  // already running (runs never nest) or when main() is run off the main thread.
  void run();
  // Serves what is ready, waiting at most `timeout` for something to arrive; returns the number of
  // callbacks run (a before-wait observer that allowed no wait counts as one). Same nesting rule
  // as run().
  int runOnce(std::chrono::milliseconds timeout);
  // Serves the loop on the calling thread until done() holds (asked after each turn) or stop() is
  // called. Called from a callback of this loop on its own thread, it nests: tasks, timers and
  // sources go on being served, a source whose callback is in progress included, so that callback
  // must bear being entered again. A stop() during the wait ends it and still holds for the run
  // around it (or the next one), which ends too. Otherwise it is run() with an end.
  void runUntil(const std::function<bool()>& done);
  // Makes the current or next run() return after the callback in progress; any thread.
  void stop();
  bool isRunning() const;
  // True on the thread currently running this loop.
  bool isCurrent() const;

  // This loop as a serial queue (async = post; sync from another thread waits for the loop).
  QueuePtr queue();

 private:
  friend struct detail::RunLoopAccess;
  explicit RunLoop(std::shared_ptr<detail::RunLoopCore> core);
  std::shared_ptr<detail::RunLoopCore> core_;
};

}  // namespace platform

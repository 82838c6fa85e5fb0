#pragma once
// Queues: where work runs. A serial queue runs one task at a time in the order posted, on a thread
// of its own; the global queue is a small concurrent pool; the main queue is served by the main run
// loop on the main thread. Every queue may be used from any thread.
//
// Queues come from the Executor (executor.h), which the tests replace with a manual one.

#include <functional>
#include <memory>
#include <string>

namespace platform {

class Queue {
 public:
  using Task = std::function<void()>;

  virtual ~Queue() = default;

  virtual const std::string& name() const = 0;
  virtual bool isSerial() const = 0;

  // Posts the task and returns at once. Tasks posted to a serial queue run in posting order, one at
  // a time. Tasks still pending when the last reference to a serial queue goes away still run:
  // dropped from a thread outside every queue, the last reference waits for them; dropped from
  // inside a task of any queue or a run loop (which the pending tasks may be waiting for), it does
  // not wait and they finish on the queue's own thread.
  virtual void async(Task task) = 0;

  // Runs the task on this queue and returns when it has finished; an exception it throws reaches the
  // caller. On a serial queue the task runs after every task posted before it, on the calling
  // thread while the queue is held for it, so nested sync calls across serial queues do not
  // deadlock. On the main queue it runs on the main thread: a sync from another thread waits until
  // the main run loop serves it (two queues syncing onto each other from both sides still
  // deadlock, as anywhere). On the global queue it runs at once on the calling thread.
  // Called from code already running on this queue (isCurrent()), the task runs inline at once: a
  // sync never deadlocks on its own queue.
  virtual void sync(Task task) = 0;

  // True when the calling code runs inside a task of this queue (posted or sync). For the main queue:
  // true on the main thread.
  virtual bool isCurrent() const = 0;

  // False for a queue whose tasks run only when its owner drives it (a test's manual executor):
  // a thread that posts there and waits, without driving it, waits for nothing.
  virtual bool runsOnItsOwn() const { return true; }
};

using QueuePtr = std::shared_ptr<Queue>;

namespace detail {

// The chain of queues the calling thread is running tasks of, innermost first. Queue
// implementations push a frame around each task they run; isCurrent() looks the queue up here.
struct QueueFrame {
  explicit QueueFrame(const void* key);
  ~QueueFrame();
  QueueFrame(const QueueFrame&) = delete;
  QueueFrame& operator=(const QueueFrame&) = delete;

  static bool contains(const void* key);
  static const void* innermost();

  const void* key;
  QueueFrame* outer;
};

}  // namespace detail
}  // namespace platform

/*
 * Gives queues their blocking sync and their task runner. syncThroughHandshake posts a marker task
 * that, once the queue reaches it, signals the caller and then holds the queue's thread until the
 * caller's task has run on the caller's own thread. runTaskReportingExceptions runs the per-thread
 * hook, then a task, and logs what it throws.
 */
#include "platform/exec/sync_handshake.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/exec/thread_start.h"
#include "platform/log/system_log.h"

namespace platform::detail {

void syncThroughHandshake(Queue& queue, const void* key, const Queue::Task& task) {
  // The caller is already inside this queue, so waiting for the marker would deadlock: the queue
  // cannot reach it while this task holds the queue.
  if (QueueFrame::contains(key)) {
    task();
    return;
  }
  struct Handshake {
    std::mutex mutex;
    std::condition_variable changed;
    bool granted = false;
    bool done = false;
  };
  auto handshake = std::make_shared<Handshake>();
  // The queue reaches this marker after every earlier task and then waits: it is held for the caller.
  queue.async([handshake] {
    std::unique_lock lock(handshake->mutex);
    handshake->granted = true;
    handshake->changed.notify_all();
    handshake->changed.wait(lock, [&] { return handshake->done; });
  });
  {
    std::unique_lock lock(handshake->mutex);
    handshake->changed.wait(lock, [&] { return handshake->granted; });
  }
  // Release sets done even when the task throws, so the held queue thread always resumes.
  struct Release {
    Handshake& h;
    ~Release() {
      std::lock_guard lock(h.mutex);
      h.done = true;
      h.changed.notify_all();
    }
  } release{*handshake};
  QueueFrame frame(key);
  task();
}

void runTaskReportingExceptions(const std::string& queueName, const Queue::Task& task) {
  runQueueThreadHook();
  try {
    task();
  } catch (const std::exception& e) {
    systemLog(SystemLogPriority::Error, "platform", "task on queue \"" + queueName + "\" threw: " + e.what());
  } catch (...) {
    systemLog(SystemLogPriority::Error, "platform",
              "task on queue \"" + queueName + "\" threw a non-standard exception");
  }
}

}  // namespace platform::detail

#pragma once
// The shared body of Queue::sync for queues whose tasks run in a QueueFrame keyed by `key`.

#include "platform/exec/queue.h"

namespace platform::detail {

// Runs `task` on the calling thread once `queue` has reached it in order and is held for it; runs it
// inline at once when the caller is already on the queue (key found in the thread's frames).
void syncThroughHandshake(Queue& queue, const void* key, const Queue::Task& task);

// Runs a task of a queue, reporting an exception that escapes it instead of ending the process.
void runTaskReportingExceptions(const std::string& queueName, const Queue::Task& task);

}  // namespace platform::detail

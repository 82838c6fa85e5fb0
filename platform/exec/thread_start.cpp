/*
 * Keeps one process-wide hook and runs it once on each thread that calls runQueueThreadHook.
 */
#include "platform/exec/thread_start.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<QueueThreadHook> g_hook{nullptr};
thread_local QueueThreadHook t_ran = nullptr;
}  // namespace

void setQueueThreadHook(QueueThreadHook hook) { g_hook.store(hook, std::memory_order_release); }

namespace detail {

void runQueueThreadHook() {
  const QueueThreadHook hook = g_hook.load(std::memory_order_acquire);
  // A replaced hook differs from t_ran, so it runs again on this thread.
  if (hook == nullptr || t_ran == hook) return;
  t_ran = hook;
  hook();
}

}  // namespace detail
}  // namespace platform

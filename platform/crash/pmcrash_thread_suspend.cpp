/*
 * Stops another thread of this process by sending it a real-time signal. The signal's handler
 * copies the interrupted context into one of 16 slots, then spins until it is released. Each slot
 * moves from Free to Requested when the suspender claims it, from Requested to Suspended when the
 * handler has copied the context, from Suspended to Resuming when the resumer releases it, and
 * from Resuming back to Free as the handler leaves. The saved context can be read only between
 * suspend and resume. A parked-thread helper supplies a thread waiting on a condition variable as
 * a stable target.
 */
#include "platform/crash/pmcrash_thread_suspend.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Only a suspender leaves kFree, and only the handler enters kSuspended. The handler also returns
// the slot to kFree after kResuming; the one other writer of kFree is a suspender whose request
// timed out.
enum : int { kFree = 0, kRequested = 1, kSuspended = 2, kResuming = 3 };

struct SuspendSlot {
  std::atomic<int> state{kFree};
  std::atomic<pid_t> tid{0};
  // The handler writes this before it publishes kSuspended with release, so a reader that sees
  // kSuspended with acquire also sees the whole context.
  ucontext_t context;
};

constexpr int kSlots = 16;
SuspendSlot g_slots[kSlots];
std::atomic<bool> g_installed{false};

// SIGRTMIN is not a compile-time constant under glibc, so the number is computed at each use.
int suspend_signal() { return SIGRTMIN + 6; }

pid_t current_tid() { return (pid_t)syscall(SYS_gettid); }

void suspend_handler(int, siginfo_t*, void* context) {
  // errno is saved and restored because the handler may interrupt code between a failing call and
  // its check of errno.
  const int saved_errno = errno;
  const pid_t self = current_tid();
  for (SuspendSlot& slot : g_slots) {
    // A slot whose request timed out is back at kFree, so a late signal matches nothing and the
    // handler returns at once.
    if (slot.tid.load(std::memory_order_acquire) != self || slot.state.load(std::memory_order_acquire) != kRequested)
      continue;
    memcpy(&slot.context, context, sizeof(ucontext_t));
    slot.state.store(kSuspended, std::memory_order_release);
    while (slot.state.load(std::memory_order_acquire) != kResuming) sched_yield();
    // The handler frees the slot itself, so the resumer's wait for kFree ends only once this
    // thread has left the wait loop.
    slot.tid.store(0, std::memory_order_relaxed);
    slot.state.store(kFree, std::memory_order_release);
    break;
  }
  errno = saved_errno;
}

void install_handler() {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = suspend_handler;
  // SA_RESTART lets system calls interrupted by a suspension carry on instead of failing with
  // EINTR.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(suspend_signal(), &action, nullptr);
}

SuspendSlot* slot_for(pid_t tid) {
  for (SuspendSlot& slot : g_slots)
    if (slot.tid.load(std::memory_order_acquire) == tid && slot.state.load(std::memory_order_acquire) != kFree)
      return &slot;
  return nullptr;
}

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

}  // namespace

bool pmcrash_thread_suspend(thread_t thread) {
  const pid_t tid = pm_thread_tid(thread);
  // Suspending the calling thread would leave its handler spinning with no one to resume it. A
  // thread that already holds a slot is refused too.
  if (tid <= 0 || tid == current_tid() || slot_for(tid) != nullptr) return false;
  install_handler();
  SuspendSlot* slot = nullptr;
  for (SuspendSlot& candidate : g_slots) {
    int expected = kFree;
    if (candidate.state.compare_exchange_strong(expected, kRequested)) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr) return false;
  // The tid is stored only after the slot is claimed; the handler matches a slot only when both
  // the tid and kRequested agree.
  slot->tid.store(tid, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), tid, suspend_signal()) != 0) {
    slot->tid.store(0);
    slot->state.store(kFree);
    return false;
  }
  // Two seconds: 2,000,000,000 ns on the monotonic clock.
  const uint64_t deadline = now_ns() + 2000000000ull;
  while (slot->state.load(std::memory_order_acquire) != kSuspended) {
    if (now_ns() > deadline) {
      // The signal stays pending; the handler finds no request and returns at once.
      int expected = kRequested;
      // This exchange fails only when the handler has just set kSuspended; the loop then sees that
      // state and reports success.
      if (slot->state.compare_exchange_strong(expected, kFree)) {
        slot->tid.store(0);
        return false;
      }
    }
    sched_yield();
  }
  return true;
}

bool pmcrash_thread_resume(thread_t thread) {
  const pid_t tid = pm_thread_tid(thread);
  SuspendSlot* slot = slot_for(tid);
  if (slot == nullptr || slot->state.load(std::memory_order_acquire) != kSuspended) return false;
  // The handler moves the slot on to kFree, so the wait below ends once the thread runs again.
  slot->state.store(kResuming, std::memory_order_release);
  while (slot->state.load(std::memory_order_acquire) != kFree) sched_yield();
  return true;
}

const ucontext_t* pmcrash_thread_suspended_context(thread_t thread) {
  SuspendSlot* slot = slot_for(pm_thread_tid(thread));
  if (slot == nullptr || slot->state.load(std::memory_order_acquire) != kSuspended) return nullptr;
  // Valid only until resume; after that the slot may be reused.
  return &slot->context;
}

namespace {

void* parked_thread_main(void* arg) {
  auto* parked = static_cast<BCpmcrash_parked_thread_t*>(arg);
  pthread_mutex_lock(&parked->lock);
  parked->tid = current_tid();
  parked->started = true;
  // The condition wait releases the mutex, so by the time the starter gets the mutex back this
  // thread is waiting and holds nothing.
  pthread_cond_broadcast(&parked->cond);
  while (!parked->stop) pthread_cond_wait(&parked->cond, &parked->lock);
  pthread_mutex_unlock(&parked->lock);
  return nullptr;
}

}  // namespace

void BCpmcrash_parked_thread_start(BCpmcrash_parked_thread_t* parked) {
  pthread_mutex_init(&parked->lock, nullptr);
  pthread_cond_init(&parked->cond, nullptr);
  parked->started = false;
  parked->stop = false;
  parked->tid = 0;
  // The mutex is taken before the thread starts; the loop on started also covers a broadcast sent
  // before the starter begins waiting.
  pthread_mutex_lock(&parked->lock);
  pthread_create(&parked->thread, nullptr, parked_thread_main, parked);
  while (!parked->started) pthread_cond_wait(&parked->cond, &parked->lock);
  pthread_mutex_unlock(&parked->lock);
}

void BCpmcrash_parked_thread_stop(BCpmcrash_parked_thread_t* parked) {
  pthread_mutex_lock(&parked->lock);
  parked->stop = true;
  pthread_cond_broadcast(&parked->cond);
  pthread_mutex_unlock(&parked->lock);
  // The thread is joined before the mutex and condition are destroyed, since it uses both until it
  // returns.
  pthread_join(parked->thread, nullptr);
  pthread_cond_destroy(&parked->cond);
  pthread_mutex_destroy(&parked->lock);
}

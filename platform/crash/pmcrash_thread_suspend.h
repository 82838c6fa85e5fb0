// Suspending another thread of this process on Linux, for reading its registers: the thread is
// sent a signal whose handler stores its interrupted context and then waits until it is resumed.
// While suspended, its stack and registers stay as they were at the interruption.
#pragma once

#include <pthread.h>
#include <ucontext.h>

#include "platform/crash/pm_mach.h"

// Suspends the thread; false when it cannot be signalled or does not stop within about 2 s.
bool pmcrash_thread_suspend(thread_t thread);
// Resumes a thread suspended with pmcrash_thread_suspend; false when it was not suspended.
bool pmcrash_thread_resume(thread_t thread);
// The saved context of a suspended thread, or null.
const ucontext_t* pmcrash_thread_suspended_context(thread_t thread);

// A thread parked at a known point (a wait on a condition) until stopped; its stack is a
// stable target for walking from another thread.
struct BCpmcrash_parked_thread_t {
  pthread_t thread;
  pthread_mutex_t lock;
  pthread_cond_t cond;
  bool started;
  bool stop;
  pid_t tid;
};

// Starts the thread and returns once it is parked (holding nothing).
void BCpmcrash_parked_thread_start(BCpmcrash_parked_thread_t* parked);
// Wakes the thread and joins it.
void BCpmcrash_parked_thread_stop(BCpmcrash_parked_thread_t* parked);

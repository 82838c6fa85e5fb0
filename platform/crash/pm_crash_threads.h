// Crash-time view of this process's threads on Linux: the thread list from /proc/self/task, read
// into a caller's fixed buffer, and stopping every other thread with a reserved real-time signal.
// A stopped thread's handler stores its interrupted context in a slot reserved in advance and
// waits there until resumed. Everything after pm_crash_threads_prepare() is async-signal-safe:
// no allocation, no locks.
#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

// Threads that can be held stopped at once; a thread beyond this is written without registers.
constexpr size_t PM_CRASH_THREAD_SLOTS = 512;

// Installs the stop signal's handler. Call once at start-up, before any crash.
void pm_crash_threads_prepare();

// The ids of this process's threads, in the kernel's order, at most `capacity`; the return value
// is the number stored. A failure to read the list gives 0.
size_t pm_crash_threads_list(pid_t* tids, size_t capacity);

// The same, but the threads named in `keep` (when they exist) are always among those stored, in
// their place in the kernel's order, however many threads come before them: the list is cut
// among the others. `*total` (when given) receives how many threads the process has.
size_t pm_crash_threads_list_keeping(pid_t* tids, size_t capacity, const pid_t* keep, size_t keep_count, size_t* total);

// Stops every listed thread except `self`, waiting at most `timeout_ns` in total for all of them
// to answer. Returns how many answered. A thread that did not answer in time is not stopped (its
// request is withdrawn) and has no saved context.
size_t pm_crash_threads_stop(const pid_t* tids, size_t count, pid_t self, uint64_t timeout_ns);
// The same in two halves, so the caller can work while the threads answer: the first sends the
// requests and returns how many were sent, the second waits for their answers as above.
size_t pm_crash_threads_stop_request(const pid_t* tids, size_t count, pid_t self);
size_t pm_crash_threads_stop_wait(uint64_t timeout_ns);

// The interrupted context of a thread stopped by pm_crash_threads_stop, or null.
const ucontext_t* pm_crash_threads_context(pid_t tid);

// Lets every stopped thread go on and waits until each has left its slot.
void pm_crash_threads_resume_all();
// Lets every stopped thread go on without waiting for them (on a busy machine that can take
// longer than the report itself); the next pm_crash_threads_stop waits for the slots instead.
void pm_crash_threads_release_all();
// Lets one stopped thread go on without waiting for it; the others stay stopped.
void pm_crash_threads_release(pid_t tid);

// The calling thread's id.
pid_t pm_crash_threads_self();

#pragma once
// A hook that every thread serving queues (serial queue workers, the global pool, the main loop)
// runs once before its first task after the hook is set: what each such thread must have before
// it runs program code, such as the crash reporter's alternate signal stack, which is per thread.

namespace platform {

using QueueThreadHook = void (*)();

// One hook per process; a new one replaces the old and runs again on every queue thread.
void setQueueThreadHook(QueueThreadHook hook);

namespace detail {
// Runs the hook on the calling thread if it has not run there yet.
void runQueueThreadHook();
}  // namespace detail

}  // namespace platform

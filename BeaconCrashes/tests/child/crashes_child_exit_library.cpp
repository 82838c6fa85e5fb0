// A library of the crashes child. Its destructor, which the loader runs after every destructor
// of the program itself, can hold exit() open until the crash reporter has begun a report (its
// file exists): a thread then faults while exit() is inside a library's destructor, as in a
// program whose libraries take their time to close, and exit() goes on at once. Asked to, it
// holds exit() there with every signal blocked (a thread the crash reporter cannot stop), or it
// recurses without end (a library whose destructor overflows the stack).
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<const char*> g_report_path{nullptr};
std::atomic<bool> g_block_signals{false}, g_in_destructor{false}, g_overflow{false};
volatile int g_sink = 0;
// Always set: only hides from the compiler that the recursion below has no end.
volatile bool g_recursing = true;

bool withinTenSecondsOf(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec - start.tv_sec < 10;
}

extern "C" __attribute__((noinline)) int crashes_child_library_recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (!g_recursing) return pad[0];
  return crashes_child_library_recurse(depth + 1) + pad[0];
}

// Polls without sleeping: exit() goes on the moment the report's file appears, or the moment the
// crash reporter lets this thread go on.
__attribute__((destructor)) void holdExitUntilTheReportBegins() {
  if (g_overflow.load()) g_sink = crashes_child_library_recurse(0);
  const char* path = g_report_path.load();
  if (path == nullptr) return;
  if (g_block_signals.load()) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }
  g_in_destructor.store(true);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (::access(path, F_OK) != 0 && withinTenSecondsOf(start)) sched_yield();
}

}  // namespace

extern "C" void crashes_child_library_hold_exit_until(const char* reportPath, bool blockSignals) {
  g_block_signals.store(blockSignals);
  g_report_path.store(reportPath);
}

extern "C" bool crashes_child_library_holds_exit() { return g_in_destructor.load(); }

extern "C" void crashes_child_library_overflow_at_unload() { g_overflow.store(true); }

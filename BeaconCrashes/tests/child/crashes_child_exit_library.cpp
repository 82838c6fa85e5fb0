// A library of the crashes child. Its destructor, which the loader runs after every destructor
// of the program itself, can hold exit() open until the crash reporter has begun a report (its
// file exists): a thread then faults while exit() is inside a library's destructor, as in a
// program whose libraries take their time to close, and exit() goes on at once.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<const char*> g_report_path{nullptr};

bool withinTenSecondsOf(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec - start.tv_sec < 10;
}

// Polls without sleeping: exit() goes on the moment the report's file appears, or the moment the
// crash reporter lets this thread go on.
__attribute__((destructor)) void holdExitUntilTheReportBegins() {
  const char* path = g_report_path.load();
  if (path == nullptr) return;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (::access(path, F_OK) != 0 && withinTenSecondsOf(start)) sched_yield();
}

}  // namespace

extern "C" void crashes_child_library_hold_exit_until(const char* reportPath) { g_report_path.store(reportPath); }

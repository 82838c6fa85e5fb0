// The watch over a test program's tests (see test_watch.h): a listener that records which test
// runs and arms a timer for its bound, the timer's signal handler that ends the program naming
// that test, and an exit handler that fails a program ended before its tests had finished.
//
// What the watch says goes to the program's stderr as it was when the tests started, through a copy of
// that descriptor: a death test's parent has its own stderr pointed into GoogleTest's capture of
// the child's output while it waits, which nobody reads once the program ends. When the watch ends
// the program it ends the program's descendants first (descendants.h): a hung child would keep
// CTest's pipe open past its parent's end.
//
// A timer rather than a watchdog thread: the tests see the process they would see without the
// watch. Tests count the process's threads (a crash report holds every thread), and GoogleTest's
// death tests warn when they fork a process of several. A timer is not inherited by a forked child
// nor kept across exec(), so no child of a test ever sees it fire.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/testing/descendants.h"
#include "platform/testing/test_watch.h"

namespace kx_test {
namespace {

// The timer's signal: one of the real-time signals that neither the C library nor the crash
// engine (SIGRTMIN + 6 and + 7, platform/crash) uses.
int timerSignal() { return SIGRTMIN + 12; }

// Shared by the listener (main thread), limitThisTest, the exit handler (the thread that calls
// exit()) and the timer's signal handler, which reads only `timeUpLine`. Made once and never
// destroyed: the exit handler and the signal handler may run while static objects are destroyed.
struct Watch {
  std::mutex mutex;
  pid_t pid = 0;               // the test program's own process; a forked child has another
  int errors = STDERR_FILENO;  // a copy of stderr as it was when the tests started
  char running[512] = "";      // the test that runs, or what runs between tests
  bool inTest = false;
  timespec started{};             // CLOCK_MONOTONIC
  std::chrono::seconds limit{0};  // of what runs now; 0: none
  std::chrono::seconds defaultLimit{300};
  timer_t timer{};
  bool done = false;  // the tests have finished: exiting is no fault
  // The line the signal handler writes: written in full into the buffer it does not read, then
  // handed over, so a signal in between reads a whole line.
  char lines[2][1024] = {"", ""};
  std::atomic<const char*> timeUpLine{lines[0]};
};

Watch& watch() {
  static Watch* const shared = new Watch;
  return *shared;
}

// One line to the program's stderr with write(2): safe in a signal handler, and no lock of stdio,
// which a hung test's thread may hold.
void say(const char* line) {
  const std::size_t size = std::strlen(line);
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::write(watch().errors, line + written, size - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

// Ends the process with status 1 at once: no exit handler, and none of the sanitizers' work at
// exit, whose leak check may wait for a lock that the interrupted thread holds and would report
// what an unfinished test holds.
[[noreturn]] void endNow() {
  ::syscall(SYS_exit_group, 1);
  std::abort();  // not reached
}

void timeUp(int) {
  say(watch().timeUpLine.load());
  endDescendants();
  endNow();
}

// Sets the timer to the end of what runs now; called with the lock held.
void arm(Watch& w) {
  const itimerspec off{};
  ::timer_settime(w.timer, 0, &off, nullptr);
  char* line = w.lines[w.timeUpLine.load() == w.lines[0] ? 1 : 0];
  std::snprintf(line, sizeof w.lines[0],
                "\nFAILED: %s did not finish within %lld s; the test program ends here with status 1 "
                "(a test's bound: kx_test::limitThisTest, platform/testing/test_watch.h)\n",
                w.running, static_cast<long long>(w.limit.count()));
  w.timeUpLine.store(line);
  if (w.limit.count() <= 0) return;
  itimerspec end{};
  end.it_value = w.started;
  end.it_value.tv_sec += w.limit.count();
  ::timer_settime(w.timer, TIMER_ABSTIME, &end, nullptr);
}

// A forked child that goes on into the test program: it would run the suite's later tests a
// second time and write its own results. It ends here instead.
[[noreturn]] void endChildThatReturned() {
  char line[1024];
  // Read without the lock: the child has no other thread, and the lock may have been held by one.
  std::snprintf(line, sizeof line,
                "\nFAILED: a child process forked by %s returned into the test program; it ends here with status 1 "
                "(a forked child ends with _exit)\n",
                watch().running);
  say(line);
  endNow();
}

class Watcher : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const testing::UnitTest&) override { stage("the set-up before the first test", "", false); }
  void OnTestStart(const testing::TestInfo& test) override {
    stage(test.test_suite_name(), std::string(".") + test.name(), true);
  }
  void OnTestEnd(const testing::TestInfo& test) override {
    stage("what runs after ",
          std::string(test.test_suite_name()) + "." + test.name() +
              " (a suite's tear-down or set-up, the environments' tear-down)",
          false);
  }

 private:
  static void stage(const char* first, const std::string& rest, bool inTest) {
    Watch& w = watch();
    if (::getpid() != w.pid) endChildThatReturned();
    const std::lock_guard lock(w.mutex);
    std::snprintf(w.running, sizeof w.running, "%s%s", first, rest.c_str());
    w.inTest = inTest;
    ::clock_gettime(CLOCK_MONOTONIC, &w.started);
    w.limit = w.defaultLimit;
    arm(w);
  }
};

// At exit() (or quick_exit()) of the test program before its tests have finished.
void endedEarly() {
  Watch& w = watch();
  if (::getpid() != w.pid) return;  // a forked child (a death test's, say) ending: the tests go on
  const std::lock_guard lock(w.mutex);
  if (w.done) return;
  char line[1024];
  std::snprintf(line, sizeof line,
                "\nFAILED: the test program was ended by exit() %s %s%s, before its tests had finished; it "
                "ends with status 1 (a test, or what it calls, must not end the process)\n",
                w.inTest ? "while" : "during", w.running, w.inTest ? " ran" : "");
  say(line);
  endDescendants();
  endNow();
}

// KX_TEST_TIME_LIMIT in seconds; false when it is set to something else.
bool readDefaultLimit(std::chrono::seconds& limit) {
  const char* text = std::getenv("KX_TEST_TIME_LIMIT");
  if (text == nullptr || *text == '\0') return true;
  char* end = nullptr;
  const long long seconds = std::strtoll(text, &end, 10);
  if (*end != '\0' || seconds < 0) {
    std::fprintf(stderr, "KX_TEST_TIME_LIMIT is not a number of seconds: %s\n", text);
    return false;
  }
  limit = std::chrono::seconds(seconds);
  return true;
}

bool startTimer(Watch& w) {
  struct sigaction action {};
  action.sa_handler = timeUp;
  sigemptyset(&action.sa_mask);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = timerSignal();
  if (::sigaction(timerSignal(), &action, nullptr) != 0 || ::timer_create(CLOCK_MONOTONIC, &event, &w.timer) != 0) {
    std::perror("the tests' timer could not be made");
    return false;
  }
  return true;
}

}  // namespace

void limitThisTest(std::chrono::seconds limit) {
  Watch& w = watch();
  const std::lock_guard lock(w.mutex);
  if (w.pid != ::getpid()) return;  // no watch runs: a test's child, or a program started by a test
  w.limit = limit;
  arm(w);
}

int runWatchedTests() {
  // A program started again as another test's child (a threadsafe death test's statement, a role
  // of platform/testing/child_process.h) is no run of tests: it ends through exit() by design,
  // and the test that started it bounds it.
  if (!GTEST_FLAG_GET(internal_run_death_test).empty() || std::getenv("KX_CHILD_ROLE") != nullptr)
    return RUN_ALL_TESTS();
  Watch& w = watch();
  if (!readDefaultLimit(w.defaultLimit) || !startTimer(w)) return 2;
  w.pid = ::getpid();
  const int errors = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (errors >= 0) w.errors = errors;
  testing::UnitTest::GetInstance()->listeners().Append(new Watcher);
  std::atexit(endedEarly);
  std::at_quick_exit(endedEarly);
  const int status = RUN_ALL_TESTS();
  const std::lock_guard lock(w.mutex);
  w.done = true;
  ::timer_delete(w.timer);
  return status;
}

}  // namespace kx_test

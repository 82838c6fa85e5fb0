// The watch over a test program's tests (see test_watch.h): a listener that records which test
// runs, a watchdog thread that ends the program when that test outlives its bound, and an exit
// handler that fails a program ended before its tests had finished.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/testing/test_watch.h"

namespace kx_test {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by the main thread (the listener), the watchdog thread and the exit handler. Made once
// and never destroyed: the watchdog thread may still wait on it while exit handlers run, and a
// forked child that calls exit() must not destroy a condition variable the parent's thread waits
// on (glibc would wait for that thread, which the child does not have).
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  pid_t pid = 0;        // the test program's own process; a forked child has another
  std::string running;  // the test that runs, or what runs between tests
  bool inTest = false;
  Clock::time_point started;
  std::chrono::seconds limit{0};  // of what runs now; 0: none
  std::chrono::seconds defaultLimit{300};
  bool done = false;  // the tests have finished: the watchdog stops, exiting is no fault
};

Watch& watch() {
  static Watch* const shared = new Watch;
  return *shared;
}

// One line to stderr with write(2): no lock of stdio, which a hung test's thread may hold.
void say(const char* line) {
  const std::size_t size = std::strlen(line);
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::write(STDERR_FILENO, line + written, size - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

// Called with the lock held, by the main thread, as a test or a stage between tests begins.
void begin(Watch& w, std::string what, bool inTest) {
  w.running = std::move(what);
  w.inTest = inTest;
  w.started = Clock::now();
  w.limit = w.defaultLimit;
  w.changed.notify_one();
}

// A forked child that goes on into the test program: it would run the suite's later tests a
// second time and write its own results. It ends here instead.
void endChildThatReturned() {
  const Watch& w = watch();  // read without the lock: the child has no other thread
  char line[1024];
  std::snprintf(line, sizeof line,
                "\nFAILED: a child process forked by %s returned into the test program; it ends here with status 1 "
                "(a forked child ends with _exit)\n",
                w.running.c_str());
  say(line);
  ::_exit(1);
}

class Watcher : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const testing::UnitTest&) override { stage("the set-up before the first test", false); }
  void OnTestStart(const testing::TestInfo& test) override {
    stage(std::string(test.test_suite_name()) + "." + test.name(), true);
  }
  void OnTestEnd(const testing::TestInfo& test) override {
    stage("what runs after " + std::string(test.test_suite_name()) + "." + test.name() +
              " (a suite's tear-down or set-up, the environments' tear-down)",
          false);
  }

 private:
  static void stage(std::string what, bool inTest) {
    Watch& w = watch();
    if (::getpid() != w.pid) endChildThatReturned();
    const std::lock_guard lock(w.mutex);
    begin(w, std::move(what), inTest);
  }
};

void* watchdog(void*) {
  Watch& w = watch();
  std::unique_lock lock(w.mutex);
  while (!w.done) {
    if (w.limit.count() == 0) {
      w.changed.wait(lock);
      continue;
    }
    const Clock::time_point deadline = w.started + w.limit;
    if (Clock::now() < deadline) {
      w.changed.wait_until(lock, deadline);
      continue;
    }
    char line[1024];
    std::snprintf(line, sizeof line,
                  "\nFAILED: %s did not finish within %lld s; the test program ends here with status 1 "
                  "(a test's bound: kx_test::limitThisTest, platform/testing/test_watch.h)\n",
                  w.running.c_str(), static_cast<long long>(w.limit.count()));
    say(line);
    ::_exit(1);
  }
  return nullptr;
}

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
                w.inTest ? "while" : "during", w.running.c_str(), w.inTest ? " ran" : "");
  say(line);
  ::_exit(1);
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

}  // namespace

void limitThisTest(std::chrono::seconds limit) {
  Watch& w = watch();
  const std::lock_guard lock(w.mutex);
  w.limit = limit;
  w.changed.notify_one();
}

int runWatchedTests() {
  // A program started again as another test's child (a threadsafe death test's statement, a role
  // of platform/testing/child_process.h) is no run of tests: it ends through exit() by design,
  // and the test that started it bounds it.
  if (!GTEST_FLAG_GET(internal_run_death_test).empty() || std::getenv("KX_CHILD_ROLE") != nullptr)
    return RUN_ALL_TESTS();
  Watch& w = watch();
  w.pid = ::getpid();
  if (!readDefaultLimit(w.defaultLimit)) return 2;
  testing::UnitTest::GetInstance()->listeners().Append(new Watcher);
  std::atexit(endedEarly);
  std::at_quick_exit(endedEarly);
  // A thread of pthread_create, not std::thread: std::thread's state lives on the heap, held by that
  // thread alone, so in a forked child, which has no such thread, the leak check would report it
  // when the child exits.
  pthread_t watching;
  if (::pthread_create(&watching, nullptr, watchdog, nullptr) != 0) {
    std::fprintf(stderr, "the tests' watchdog thread could not start\n");
    return 2;
  }
  const int status = RUN_ALL_TESTS();
  {
    const std::lock_guard lock(w.mutex);
    w.done = true;
    w.changed.notify_one();
  }
  ::pthread_join(watching, nullptr);
  return status;
}

}  // namespace kx_test

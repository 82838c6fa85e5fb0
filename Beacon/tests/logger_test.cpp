// The telemetry logger: level filter, lazy messages, line format and handler replacement.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include "Beacon/Internals/Util/BCLogger.h"
#include "platform/app/system_log.h"

namespace {

// Captures what the default handler writes to the system log.
class LoggerTest : public ::testing::Test {
 protected:
  // Resets the logger before each test and installs a sink that appends every default-handler line
  // to lines_ under lock_. The lock matters because the threaded test below logs from several
  // threads at once.
  void SetUp() override {
    BCLogger::resetForTesting();
    platform::setSystemLogSink([this](platform::SystemLogPriority, std::string_view line) {
      std::lock_guard<std::mutex> guard(lock_);
      lines_.emplace_back(line);
    });
  }
  // The sink captures this fixture, so it is removed before the reset; after teardown nothing can
  // call into a destroyed fixture.
  void TearDown() override {
    platform::setSystemLogSink(nullptr);
    BCLogger::resetForTesting();
  }
  // Returns a copy taken under the lock, so callers can index and compare it while other threads
  // keep appending.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  // Sends one message at each of the level values 2 through 7 and 99, with text "m" plus the
  // level. The counts in LevelFilterTable and the "m7" line in InitialStateIsAssertOnly depend on
  // exactly these seven values.
  void logAllLevels() {
    for (unsigned level : {2u, 3u, 4u, 5u, 6u, 7u, 99u}) {
      BCLogger::logMessage([level] { return "m" + std::to_string(level); }, static_cast<BCLogLevel>(level), "Beacon",
                           "file.cpp", "fn", 1);
    }
  }

  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Expected counts of printed lines per current level. At 7 only m7 prints. At 2 six print, 2
// through 7, and 99 never does. At 5 three print (5, 6, 7). At 99 none print. At 0 the count is
// six, the same as at 2.
TEST_F(LoggerTest, LevelFilterTable) {
  struct Case {
    unsigned current;
    size_t printed;
  } cases[] = {{7, 1}, {2, 6}, {5, 3}, {99, 0}, {0, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    {
      // lines_ accumulates across loop iterations, so each case clears it before counting.
      std::lock_guard<std::mutex> guard(lock_);
      lines_.clear();
    }
    BCLogger::setCurrentLogLevel(static_cast<BCLogLevel>(c.current));
    logAllLevels();
    EXPECT_EQ(lines().size(), c.printed);
  }
  // Any explicit setCurrentLogLevel call marks the level as user-defined, which the initial state
  // below does not have.
  EXPECT_TRUE(BCLogger::isUserDefinedLogLevel());
}

// With no level set, only the level-7 message gets through. The expected line shows the default
// format "[tag] LEVEL: function/line message".
TEST_F(LoggerTest, InitialStateIsAssertOnly) {
  EXPECT_EQ(BCLogger::currentLogLevel(), BCLogLevelAssert);
  EXPECT_FALSE(BCLogger::isUserDefinedLogLevel());
  logAllLevels();
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "[Beacon] ASSERT: fn/1 m7");
}

// A level with no name, such as 50, still prints but with an empty level word, giving "[Beacon] :
// f/7 odd". A null message provider produces no line, even at Error, which passes the Verbose
// filter.
TEST_F(LoggerTest, LineFormatAndUnknownLevels) {
  BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  BCLogger::logMessage([] { return "hello"; }, BCLogLevelWarning, "BeaconCrashes", "x.cpp", "process", 42);
  BCLogger::logMessage([] { return "odd"; }, static_cast<BCLogLevel>(50), "Beacon", "x.cpp", "f", 7);
  BCLogger::logMessage(nullptr, BCLogLevelError, "Beacon", "x.cpp", "f", 8);  // dropped
  EXPECT_EQ(lines(), (std::vector<std::string>{"[BeaconCrashes] WARNING: process/42 hello", "[Beacon] : f/7 odd"}));
}

// The logging macros check the level before evaluating the message expression. A filtered Warning
// or Verbose therefore never calls expensive(), and the one Error that passes calls it once.
TEST_F(LoggerTest, FilteredMessageIsNeverBuilt) {
  BCLogger::setCurrentLogLevel(BCLogLevelError);
  int built = 0;
  auto expensive = [&] {
    ++built;
    return std::string("costly");
  };
  BCLogWarning("Beacon", expensive());
  BCLogVerbose("Beacon", expensive());
  EXPECT_EQ(built, 0);
  BCLogError("Beacon", expensive());
  EXPECT_EQ(built, 1);
  ASSERT_EQ(lines().size(), 1u);
  // rfind with position 0 tests for a prefix. The function part is TestBody because gtest runs
  // each test's body in a method of that name.
  EXPECT_EQ(lines()[0].rfind("[Beacon] ERROR: TestBody/", 0), 0u);  // the calling function
  EXPECT_NE(lines()[0].find("costly"), std::string::npos);
}

// A custom handler receives every call unfiltered, including Verbose (2) and None (99), which the
// default filter would drop. The expected {2, 7, 3, 99} also shows the wrapper logger forwarding
// Debug as 3. The system-log sink stays empty because the default handler is no longer used.
TEST_F(LoggerTest, CustomHandlerSeesEverythingAndMarksUserDefined) {
  std::vector<unsigned> levels;
  int built = 0;
  BCLogger::setLogHandler([&](const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                              const char* file, const char*, uint32_t line) {
    levels.push_back(level);
    EXPECT_EQ(tag, "Beacon");
    EXPECT_NE(std::string(file).find(".cpp"), std::string::npos);
    EXPECT_GT(line, 0u);
    if (message) {
      message();
      ++built;
    }
  });
  EXPECT_TRUE(BCLogger::isUserDefinedLogLevel());
  BCLogVerbose("Beacon", "v");
  BCLogAssert("Beacon", "a");
  // The message is built only when the handler invokes it, so built counts the handler's own
  // calls: 4 for 4 messages.
  BCWrapperLogger::BCWrapperLog([] { return "w"; }, "Beacon", BCLogLevelDebug);
  BCLogger::logMessage([] { return "w"; }, BCLogLevelNone, "Beacon", "logger_test.cpp", "f", 1);
  EXPECT_EQ(levels, (std::vector<unsigned>{2, 7, 3, 99}));
  EXPECT_EQ(built, 4);
  EXPECT_TRUE(lines().empty());

  // After a null handler, the Assert message reaches nobody, not even the default system-log
  // handler, so levels stays at 4.
  BCLogger::setLogHandler(nullptr);  // silences everything
  BCLogAssert("Beacon", "gone");
  EXPECT_EQ(levels.size(), 4u);
}

// Handlers are swapped while other threads log; under the address sanitizer a call into a
// handler that was already destroyed would be reported.
TEST_F(LoggerTest, HandlerReplacedWhileOtherThreadsLog) {
  // Four threads log Debug nonstop while the main thread replaces the handler 3000 times. Each
  // handler owns a fresh shared payload, so replacing a handler frees its vector, and a late call
  // through an old handler would touch freed memory.
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) BCLogDebug("Beacon", "tick");
    });
  }
  for (int i = 0; i < 3000; ++i) {
    // The vector holds 16 copies of i. Index 15 is its last element, and because i is never
    // negative the check is always true; its only purpose is to read the owned memory.
    auto payload = std::make_shared<std::vector<int>>(16, i);  // owned by the handler
    BCLogger::setLogHandler([payload, &calls](const BCLogMessageProvider& m, BCLogLevel, const std::string&,
                                              const char*, const char*, uint32_t) {
      if ((*payload)[15] >= 0 && m) calls.fetch_add(1, std::memory_order_relaxed);
    });
    // Every 100 iterations the level cycles through 2 + i % 6, always a value from 2 to 7. For
    // example, i=0 gives 2, i=100 gives 6 and i=200 gives 4. At some of these levels Debug ticks
    // are filtered out.
    if (i % 100 == 0) BCLogger::setCurrentLogLevel(static_cast<BCLogLevel>(2 + i % 6));
  }
  // On a loaded machine the loggers may not have run yet; give them a bounded moment.
  BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  // Waits until at least one handler call has happened, or for at most 10 seconds.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       calls.load() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  // The threads are stopped and joined before the test returns, because they reference stop, which
  // is a local of this function.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(calls.load(), 0);
}

}  // namespace

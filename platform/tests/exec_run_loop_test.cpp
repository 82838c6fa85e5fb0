// The poll-based run loop: posted tasks, descriptor sources, timers, stop, and no nested runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app/system_log.h"
#include "platform/exec/executor.h"
#include "platform/exec/manual_executor.h"
#include "platform/exec/run_loop.h"

using namespace std::chrono_literals;
using platform::RunLoop;
using platform::TimerSpec;

namespace {

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

RunLoop makeLoop() {
  auto made = RunLoop::make();
  if (!made) throw std::runtime_error(made.errorMessage());
  return std::move(made).value();
}

// Room for one descriptor only: the wake descriptor is made, the timer descriptor is refused. The
// loop answers the failure, and the descriptor it did make is closed again.
TEST(ExecRunLoop, ALoopRefusedItsDescriptorsAnswersWhyAndKeepsNone) {
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto made = RunLoop::make("refused");
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.failedWith(platform::kFileErrorDomain, EMFILE)) << made.errorMessage();
  EXPECT_EQ(made.errorMessage(),
            std::string("RunLoop \"refused\": cannot create its timer descriptor: ") + std::strerror(EMFILE));
  EXPECT_EQ(::fcntl(lowestFree, F_GETFD), -1);  // the wake descriptor went with the failure
  EXPECT_EQ(errno, EBADF);

  auto later = RunLoop::make();  // with room again, a loop is made
  ASSERT_TRUE(later.ok()) << later.errorMessage();
  int ran = 0;
  later->post([&] { ++ran; });
  EXPECT_EQ(later->runOnce(0ms), 1);
  EXPECT_EQ(ran, 1);
}

TEST(ExecRunLoop, ServesFdSourceUntilRemovedAndStopsFromACallback) {
  RunLoop loop = makeLoop();
  Pipe pipe;
  std::string received;
  platform::FdSource source;
  source = loop.addFdSource(pipe.read, POLLIN, [&](short revents) {
    ASSERT_TRUE(revents & POLLIN);
    char buffer[16];
    ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
    received.append(buffer, n > 0 ? n : 0);
    if (received == "hello") {
      source.remove();
      loop.stop();
    }
  });
  std::thread writer([&] { ASSERT_EQ(::write(pipe.write, "hello", 5), 5); });
  loop.run();  // returns only through the stop in the callback
  writer.join();
  EXPECT_EQ(received, "hello");
  EXPECT_FALSE(source.isActive());
  ASSERT_EQ(::write(pipe.write, "more", 4), 4);
  EXPECT_EQ(loop.runOnce(0ms), 0);  // removed: the new bytes are nobody's business
  source.remove();                  // idempotent
}

TEST(ExecRunLoop, StopFromAnotherThreadAndPostedTasksInOrder) {
  RunLoop loop = makeLoop();
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) loop.post([&, i] { order.push_back(i); });
  std::promise<void> running;
  loop.post([&] { running.set_value(); });
  std::thread stopper([&] {
    running.get_future().wait();
    loop.stop();
  });
  loop.run();
  stopper.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(loop.isRunning());
}

TEST(ExecRunLoop, RunsNeverNest) {
  RunLoop loop = makeLoop();
  bool refused = false;
  loop.post([&] {
    EXPECT_TRUE(loop.isCurrent());
    try {
      loop.run();
    } catch (const std::logic_error&) {
      refused = true;
    }
    EXPECT_THROW(loop.runOnce(0ms), std::logic_error);
    loop.stop();
  });
  loop.run();
  EXPECT_TRUE(refused);
}

TEST(ExecRunLoop, AWaitInsideACallbackServesTasksAndSourcesUntilDone) {
  RunLoop loop = makeLoop();
  Pipe pipe;
  std::string received;
  bool answered = false, waitEnded = false;
  int entered = 0;
  auto source = loop.addFdSource(pipe.read, POLLIN, [&](short) {
    ++entered;
    char buffer[16];
    ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
    received.append(buffer, n > 0 ? n : 0);
    // The first byte opens the wait; the callback is entered again for the next ones meanwhile.
    if (received == "w") {
      loop.post([&] { ASSERT_EQ(::write(pipe.write, "x", 1), 1); });
      loop.runUntil([&] { return answered; });
      waitEnded = true;
      loop.stop();
    } else if (received == "wx") {
      answered = true;
    }
  });
  ASSERT_EQ(::write(pipe.write, "w", 1), 1);
  loop.run();
  EXPECT_TRUE(waitEnded);
  EXPECT_EQ(received, "wx");
  EXPECT_EQ(entered, 2);
  source.remove();
}

TEST(ExecRunLoop, AStopDuringAWaitEndsTheWaitAndTheRunAroundIt) {
  RunLoop loop = makeLoop();
  int afterWait = 0, laterTasks = 0;
  loop.post([&] {
    std::thread stopper([&] { loop.stop(); });
    loop.runUntil([] { return false; });  // only the stop ends it
    stopper.join();
    ++afterWait;
    loop.post([&] { ++laterTasks; });
  });
  loop.run();
  EXPECT_EQ(afterWait, 1);
  // The stop held for the outer run: it ended before the task posted after the wait.
  EXPECT_EQ(laterTasks, 0);
  loop.runOnce(0ms);
  EXPECT_EQ(laterTasks, 1);
}

TEST(ExecRunLoop, AWaitOutsideAnyRunIsARunWithAnEnd) {
  RunLoop loop = makeLoop();
  int served = 0;
  loop.post([&] { ++served; });
  loop.post([&] { ++served; });
  loop.runUntil([&] { return served == 2; });
  EXPECT_EQ(served, 2);
  EXPECT_FALSE(loop.isRunning());
}

TEST(ExecRunLoop, MainLoopRunsOnlyOnTheMainThread) {
  ASSERT_TRUE(RunLoop::isMainThread());  // the test runner's main thread
  std::thread other([] {
    EXPECT_FALSE(RunLoop::isMainThread());
    EXPECT_THROW(RunLoop::main().run(), std::logic_error);
    EXPECT_FALSE(RunLoop::main().isRunning());
  });
  other.join();
}

TEST(ExecRunLoop, MainQueueIsServedByTheMainLoop) {
  auto main = platform::Executor::shared().mainQueue();
  EXPECT_TRUE(main->isCurrent());  // on the main thread
  std::thread worker([&] {
    EXPECT_FALSE(main->isCurrent());
    main->sync([&] { EXPECT_TRUE(platform::isMainThread()); });  // waits for the loop below
    platform::Executor::shared().stopMain();
  });
  platform::Executor::shared().runMain();
  worker.join();
}

TEST(ExecRunLoop, TimersFireInDeadlineOrderAndCancelledOnesDoNot) {
  RunLoop loop = makeLoop();
  const auto now = platform::RealClock::instance().now();
  std::vector<std::string> fired;
  loop.addTimer(TimerSpec::once(now + 4ms), [&] { fired.push_back("second"); });
  loop.addTimer(TimerSpec::once(now + 2ms), [&] { fired.push_back("first"); });
  auto cancelled = loop.addTimer(TimerSpec::once(now + 3ms), [&] { fired.push_back("cancelled"); });
  loop.addTimer(TimerSpec::once(now + 5ms), [&] {
    EXPECT_GE(platform::RealClock::instance().now(), now + 5ms);
    loop.stop();
  });
  cancelled.cancel();
  loop.run();
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second"}));
}

TEST(ExecRunLoop, ClosedDescriptorEndsItsSource) {
  RunLoop loop = makeLoop();
  Pipe pipe;
  int calls = 0;
  auto source = loop.addFdSource(pipe.read, POLLIN, [&](short revents) {
    ++calls;
    EXPECT_TRUE(revents & POLLNVAL);
  });
  ::close(pipe.read);
  pipe.read = -1;
  loop.runOnce(0ms);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(source.isActive());
  EXPECT_THROW(loop.addFdSource(-1, POLLIN, [](short) {}), std::invalid_argument);
}

TEST(ExecRunLoop, ManualExecutorPollsFdSourcesAsMainQueueWork) {
  platform::ManualExecutor executor;
  Pipe pipe;
  std::string received;
  auto source = executor.addFdSource(pipe.read, POLLIN, [&](short) {
    EXPECT_TRUE(platform::isMainThread());
    char buffer[8];
    ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
    received.append(buffer, n > 0 ? n : 0);
  });
  executor.runMain();  // returns at once: the test drives the loop
  ASSERT_EQ(::write(pipe.write, "key", 3), 3);
  executor.runUntilIdle();
  EXPECT_EQ(received, "key");
  source.remove();
}

// More sources than the descriptor limit allows: poll refuses the set with EINVAL. The loop says
// so once, keeps serving tasks, and serves the sources again once the set fits.
TEST(ExecRunLoop, APollThatRefusesTheSetIsLoggedAndTheLoopGoesOn) {
  RunLoop loop = makeLoop();
  Pipe pipe;
  ASSERT_EQ(::write(pipe.write, "x", 1), 1);
  int served = 0;
  auto watched = loop.addFdSource(pipe.read, POLLIN, [&](short) { ++served; });

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlim_t limit = std::min<rlim_t>(saved.rlim_cur, 64);
  std::vector<platform::FdSource> fillers;
  for (rlim_t i = 0; i < limit; ++i) fillers.push_back(loop.addFdSource(pipe.read, POLLIN, [](short) {}));

  std::vector<std::string> lines;
  auto previousSink =
      platform::setSystemLogSink([&](platform::SystemLogPriority, std::string_view line) { lines.emplace_back(line); });
  rlimit lowered = saved;
  lowered.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  int tasks = 0;
  loop.post([&] { ++tasks; });
  const int firstTurn = loop.runOnce(0ms);
  loop.post([&] { ++tasks; });
  const int secondTurn = loop.runOnce(0ms);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  platform::setSystemLogSink(previousSink);

  EXPECT_EQ(firstTurn, 1);
  EXPECT_EQ(secondTurn, 1);
  EXPECT_EQ(tasks, 2);
  EXPECT_EQ(served, 0);
  ASSERT_EQ(lines.size(), 1u);  // once, not on every turn
  EXPECT_NE(lines[0].find("RunLoop \"run loop\": poll over " + std::to_string(limit + 3) + " descriptors failed"),
            std::string::npos)
      << lines[0];

  for (auto& filler : fillers) filler.remove();
  EXPECT_EQ(loop.runOnce(0ms), 1);
  EXPECT_EQ(served, 1);
  watched.remove();
}

// A library as xcb and sd-bus are: whenever it waits for something (a reply), it reads all its
// descriptor holds into a buffer of its own, from which its messages are then served while the
// descriptor shows nothing.
struct BufferingLibrary {
  Pipe pipe;
  std::string buffered, served;
  BufferingLibrary() { ::fcntl(pipe.read, F_SETFL, O_NONBLOCK); }
  void readAll() {
    char buffer[64];
    ssize_t n;
    while ((n = ::read(pipe.read, buffer, sizeof buffer)) > 0) buffered.append(buffer, n);
  }
  void serve() {
    readAll();
    served += std::exchange(buffered, "");
  }
};

// A task sends the library a message and then waits for a reply, which reads the message into the
// buffer: only the observer can serve it, as nothing more comes on the descriptor.
TEST(ExecRunLoop, AnObserverServesWhatALibraryBufferedMeanwhileBeforeTheLoopSleeps) {
  RunLoop loop = makeLoop();
  BufferingLibrary library;
  auto source = loop.addFdSource(library.pipe.read, POLLIN, [&](short) { library.serve(); });
  auto observer = loop.addBeforeWaitObserver([&]() -> RunLoop::WaitLimit {
    if (!library.buffered.empty()) library.serve();
    return std::nullopt;
  });
  loop.post([&] {
    ASSERT_EQ(::write(library.pipe.write, "key up", 6), 6);
    library.readAll();  // the wait for the reply
  });
  // Only a loop that sleeps with the message unserved reaches the limit.
  bool timedOut = false;
  auto limit = loop.addTimer(TimerSpec::once(platform::RealClock::instance().now() + 20s), [&] { timedOut = true; });
  loop.runUntil([&] { return library.served == "key up" || timedOut; });
  limit.cancel();
  EXPECT_EQ(library.served, "key up");
  EXPECT_FALSE(timedOut);  // served within the turn, so the wait ended without sleeping first

  observer.remove();
  EXPECT_FALSE(observer.isActive());
  library.buffered = "later";
  loop.runOnce(0ms);
  EXPECT_EQ(library.served, "key up");  // removed: not asked any more
  observer.remove();                    // idempotent
  source.remove();
}

// The shortest wait the observers allow bounds the loop's wait, though nothing at all happens; one
// that allows none counts as served, so a caller serving until idle goes on.
TEST(ExecRunLoop, TheObserversBoundTheWaitOfALoopThatNothingWakes) {
  struct Case {
    std::vector<RunLoop::WaitLimit> allowed;
    bool counted;  // as served work
  };
  const Case cases[] = {
      {{2ms}, false}, {{std::nullopt, 3ms, 50ms}, false}, {{std::nullopt, 0ms}, true}, {{-5ms}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed.size());
    RunLoop loop = makeLoop();
    std::vector<platform::WaitObserver> observers;
    for (auto allowed : c.allowed) observers.push_back(loop.addBeforeWaitObserver([allowed] { return allowed; }));
    std::promise<void> returned;
    std::atomic<bool> stopped{false};
    // The safety net of a loop that would wait for good: a stop after a generous limit, and a failure.
    std::thread watchdog([&] {
      if (returned.get_future().wait_for(20s) == std::future_status::ready) return;
      stopped = true;
      loop.stop();
    });
    const int ran = loop.runOnce(-1ms);
    returned.set_value();
    watchdog.join();
    EXPECT_FALSE(stopped);
    EXPECT_EQ(ran > 0, c.counted) << ran;
    for (auto& observer : observers) observer.remove();
  }
}

// A library that asks for POLLOUT only while it has something to write: the new events hold for a
// wait already in progress.
TEST(ExecRunLoop, ASourcesEventsChangeWhileTheLoopWaits) {
  RunLoop loop = makeLoop();
  Pipe pipe;  // its write end is writable all along
  int writable = 0;
  auto source = loop.addFdSource(pipe.write, 0, [&](short revents) {
    EXPECT_TRUE(revents & POLLOUT);
    ++writable;
  });
  EXPECT_EQ(loop.runOnce(0ms), 0);
  std::promise<void> waiting;
  loop.post([&] { waiting.set_value(); });
  std::thread asker([&] {
    waiting.get_future().wait();
    source.setEvents(POLLOUT);
  });
  bool timedOut = false;
  auto limit = loop.addTimer(TimerSpec::once(platform::RealClock::instance().now() + 20s), [&] { timedOut = true; });
  loop.runUntil([&] { return writable > 0 || timedOut; });
  asker.join();
  limit.cancel();
  EXPECT_GT(writable, 0);
  source.remove();
}

TEST(ExecRunLoop, ManualExecutorAsksTheObserversUntilIdle) {
  platform::ManualExecutor executor;
  BufferingLibrary library;
  std::string delivered;
  auto observer = executor.addBeforeWaitObserver([&]() -> RunLoop::WaitLimit {
    if (library.buffered.empty()) return std::nullopt;
    // What the library served goes on through the main queue, as the program's handlers do.
    executor.mainQueue()->async([&, message = std::exchange(library.buffered, "")] { delivered += message; });
    return std::nullopt;
  });
  library.buffered = "tap";
  executor.runUntilIdle();
  EXPECT_EQ(delivered, "tap");
  observer.remove();
}

}  // namespace

// What cancelling a timer promises, on the real executor's threads and on the manual executor:
// what the timer holds goes at once, a running firing is waited for (except from inside it), and
// no user state is destroyed under the timer loop's lock.
#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "platform/exec/executor.h"
#include "platform/exec/manual_executor.h"
#include "platform/testing/time_limit.h"

using namespace std::chrono_literals;
using platform::Executor;
using platform::TimerSpec;

namespace {

int threadCount() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
  }
  return count;
}

// pthread_join returns once the thread has cleared its id, a moment before the kernel drops it
// from /proc/self/task; a busy machine can stretch that moment, so the count is waited for.
bool threadCountFallsTo(int target, std::chrono::seconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (threadCount() > target) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

platform::WallTime now() { return platform::RealClock::instance().now(); }

// Whether the thread is blocked in the kernel (state S or D in /proc/self/task/<tid>/stat).
bool threadIsBlocked(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  const char* afterName = read ? std::strrchr(line, ')') : nullptr;  // the name may hold spaces
  return afterName != nullptr && (afterName[2] == 'S' || afterName[2] == 'D');
}

// Waits until a timer on `queue` due `after` from now has fired and the queue has run everything
// before it. The timer thread hands deadlines over in order, so a firing of any timer due
// earlier has reached the queue by then: what has not run by this point never will.
void waitPastDeadlinesWithin(const platform::QueuePtr& queue, std::chrono::microseconds after) {
  std::promise<void> fired;
  auto marker = Executor::real().scheduleTimer(queue, TimerSpec::once(now() + after), [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(30s), std::future_status::ready);
  queue->sync([] {});
}

// A cancelled timer whose action holds the last reference to a serial queue, while that queue's
// worker keeps adding timers: dropping the slot must not join the worker under the loop's lock.
TEST(ExecTimerCancel, DroppingTheLastQueueReferenceHeldByATimerDoesNotDeadlock) {
  kx_test::withinTimeLimit("cancelling timers that hold the last queue reference", 30s, [] {
    auto& executor = Executor::real();
    for (int round = 0; round < 100; ++round) {
      auto queue = executor.makeSerialQueue("test.last-ref");
      auto timer = executor.scheduleTimer(queue, TimerSpec::once(now() + 1ms), [] {});
      std::promise<void> busy;
      queue->async([&executor, &busy] {
        busy.set_value();
        const auto until = now() + 2ms;
        while (now() < until)
          executor.scheduleTimer(executor.globalQueue(), TimerSpec::once(now() + 1h), [] {}).cancel();
      });
      busy.get_future().wait();
      queue.reset();                  // the timer's slot now holds the last reference
      if (round % 2) timer.cancel();  // dropped by the cancel; otherwise by the loop when it fires
    }
    // The timer thread still serves: a new timer fires.
    std::promise<void> fired;
    auto probe = Executor::real().scheduleTimer(Executor::real().globalQueue(), TimerSpec::once(now()),
                                                [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  });
}

TEST(ExecTimerCancel, CancelReleasesTheQueueThreadAndHandlerAtOnce) {
  auto& executor = Executor::real();
  std::vector<std::weak_ptr<platform::Queue>> queues;
  std::vector<std::weak_ptr<int>> held;
  std::vector<platform::Timer> timers;
  for (int i = 0; i < 50; ++i) {
    auto queue = executor.makeSerialQueue("test.day-long");
    auto state = std::make_shared<int>(i);
    queues.push_back(queue);
    held.push_back(state);
    timers.push_back(executor.scheduleTimer(queue, TimerSpec::once(now() + 24h), [state] { ++*state; }));
  }
  // (Threads of earlier tests' queues may still be ending; none start here.)
  const int withQueues = threadCount();
  for (auto& timer : timers) timer.cancel();
  for (std::size_t i = 0; i < queues.size(); ++i) {
    EXPECT_TRUE(queues[i].expired()) << i;
    EXPECT_TRUE(held[i].expired()) << i;
  }
  EXPECT_TRUE(threadCountFallsTo(withQueues - 50, 30s))  // each queue's thread is gone too
      << threadCount() << " threads, " << withQueues << " before the cancels";
}

TEST(ExecTimerCancel, CancelFromAnotherThreadWaitsForARunningFiring) {
  kx_test::withinTimeLimit("cancel waiting for a running firing", 30s, [] {
    auto& executor = Executor::real();
    auto queue = executor.makeSerialQueue("test.running");
    std::promise<void> entered;
    std::atomic<bool> release{false}, handlerDone{false}, cancelReturned{false};
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    std::promise<void> released;
    auto releasedFuture = released.get_future().share();
    auto timer = executor.scheduleTimer(queue, TimerSpec::repeating(now(), 1h), [&, captured, releasedFuture] {
      entered.set_value();
      releasedFuture.wait();
      handlerDone = true;
    });
    captured.reset();
    entered.get_future().wait();
    std::atomic<pid_t> cancellerTid{0};
    std::thread canceller([&] {
      cancellerTid = ::gettid();
      timer.cancel();
      EXPECT_TRUE(handlerDone.load());  // the firing had finished
      EXPECT_TRUE(watch.expired());     // and its handler was released
      cancelReturned = true;
    });
    // The canceller does nothing but cancel: once it blocks, it is waiting inside cancel().
    while (cancellerTid.load() == 0 || !threadIsBlocked(cancellerTid.load())) std::this_thread::yield();
    EXPECT_FALSE(cancelReturned.load()) << "cancel() returned while the handler was still running";
    released.set_value();
    canceller.join();
    EXPECT_TRUE(cancelReturned.load());
  });
}

// A thread racing a cancel against a timer that fires all the time: once cancel() has returned,
// no firing is running and none starts.
TEST(ExecTimerCancel, NothingRunsAfterACancelThatRacedAFiring) {
  kx_test::withinTimeLimit("cancels racing firings", 60s, [] {
    auto& executor = Executor::real();
    auto queue = executor.makeSerialQueue("test.race");
    for (int round = 0; round < 50; ++round) {
      std::atomic<int> firings{0};
      std::atomic<bool> inside{false};
      std::promise<void> firstFiring;
      std::atomic<bool> announced{false};
      auto timer = executor.scheduleTimer(queue, TimerSpec::repeating(now(), 50us), [&] {
        inside = true;
        ++firings;
        if (!announced.exchange(true)) firstFiring.set_value();
        std::this_thread::sleep_for(20us);
        inside = false;
      });
      firstFiring.get_future().wait();
      std::thread canceller([&] { timer.cancel(); });
      canceller.join();
      EXPECT_FALSE(inside.load()) << "round " << round;
      const int atCancel = firings.load();
      waitPastDeadlinesWithin(queue, 1ms);  // twenty periods of the cancelled timer
      EXPECT_EQ(firings.load(), atCancel) << "round " << round;
    }
  });
}

TEST(ExecTimerCancel, CancelFromInsideTheHandlerReturnsAtOnce) {
  kx_test::withinTimeLimit("a handler cancelling its own timer", 30s, [] {
    auto& executor = Executor::real();
    auto queue = executor.makeSerialQueue("test.self-cancel");
    std::promise<int> done;
    int firings = 0;
    platform::Timer timer;
    std::promise<void> scheduled;
    auto ready = scheduled.get_future().share();
    timer = executor.scheduleTimer(queue, TimerSpec::repeating(now(), 1ms), [&, ready] {
      ready.wait();
      timer.cancel();
      done.set_value(++firings);
    });
    scheduled.set_value();
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    waitPastDeadlinesWithin(queue, 5ms);  // five periods of the cancelled timer
    EXPECT_EQ(firings, 1);
    EXPECT_FALSE(timer.isValid());
  });
}

TEST(ExecTimerCancel, ManualExecutorDropsACancelledTimerWithItsQueueAtOnce) {
  platform::ManualExecutor executor;
  auto queue = executor.makeSerialQueue("q");
  std::weak_ptr<platform::Queue> watch = queue;
  // The handler's captured state posts when it is destroyed: it must not run under the executor's lock.
  struct PostsOnEnd {
    platform::QueuePtr main;
    ~PostsOnEnd() {
      main->async([] {});
    }
  };
  auto posts = std::shared_ptr<PostsOnEnd>(new PostsOnEnd{executor.mainQueue()});
  auto timer = executor.scheduleTimer(queue, TimerSpec::once(executor.clock().now() + 24h), [posts] { (void)posts; });
  posts.reset();
  queue.reset();
  EXPECT_FALSE(watch.expired());
  timer.cancel();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(executor.pendingTimers(), 0u);
  EXPECT_EQ(executor.runUntilIdle(), 1u);  // the task posted by the ending state
}

}  // namespace

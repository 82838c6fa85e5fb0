// Serial queues, the global pool and timers of the real executor, on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/exec/executor.h"

using namespace std::chrono_literals;
using platform::Executor;
using platform::TimerSpec;

namespace {

TEST(ExecRealQueue, SerialQueueRunsTasksInOrderOneAtATimeWhateverThreadPosts) {
  auto queue = Executor::shared().makeSerialQueue("test.fifo");
  // Four threads each post 500 numbered tasks. Only the order within one poster is fixed, so each
  // poster's sequence is checked on its own.
  constexpr int kPosters = 4, kPerPoster = 500;
  std::vector<std::vector<int>> seen(kPosters);  // touched only on the queue
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i)
        queue->async([&, p, i] {
          // inside counts the tasks running at that moment, so a nonzero earlier value means two
          // tasks of the serial queue overlapped.
          if (inside.fetch_add(1) != 0) ++overlaps;
          EXPECT_TRUE(queue->isCurrent());
          seen[p].push_back(i);
          inside.fetch_sub(1);
        });
    });
  for (auto& t : posters) t.join();
  queue->sync([] {});  // every task posted before has run
  EXPECT_EQ(overlaps.load(), 0);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerPoster));
    for (int i = 0; i < kPerPoster; ++i) ASSERT_EQ(seen[p][i], i) << "poster " << p;
  }
}

TEST(ExecRealQueue, SyncOnItsOwnQueueRunsInlineAndNestedSyncsDoNotDeadlock) {
  auto a = Executor::shared().makeSerialQueue("test.a");
  auto b = Executor::shared().makeSerialQueue("test.b");
  std::vector<std::string> order;
  a->sync([&] {
    order.push_back("a");
    a->sync([&] { order.push_back("a inside a"); });
    b->sync([&] {
      EXPECT_TRUE(b->isCurrent());
      // A sync to another queue runs within the caller's task, so both queues report as current. A
      // further sync back to a runs inline instead of deadlocking.
      EXPECT_TRUE(a->isCurrent());  // b's task runs within a's
      a->sync([&] { order.push_back("a inside b inside a"); });
    });
  });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a inside a", "a inside b inside a"}));
  EXPECT_FALSE(a->isCurrent());
}

TEST(ExecRealQueue, SyncWaitsForEarlierTasksHoldsTheQueueAndPassesExceptions) {
  auto queue = Executor::shared().makeSerialQueue("test.sync");
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> earlierDone{false}, laterStarted{false};
  // This task blocks until the releaser thread fulfils the promise, so the sync below has to wait
  // for it.
  queue->async([&, released] {
    released.wait();
    earlierDone = true;
  });
  std::thread releaser([&] { release.set_value(); });
  queue->sync([&] {
    EXPECT_TRUE(earlierDone.load());
    queue->async([&] { laterStarted = true; });
    EXPECT_FALSE(laterStarted.load());  // the queue is held while the sync task runs
  });
  releaser.join();
  // An exception thrown inside a sync task reaches the caller. The queue still runs later work,
  // including the task posted from the earlier sync.
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("inside"); }), std::runtime_error);
  queue->sync([] {});  // the queue goes on after the exception
  EXPECT_TRUE(laterStarted.load());
  EXPECT_THROW(queue->async(nullptr), std::invalid_argument);
  EXPECT_THROW(Executor::shared().globalQueue()->async(nullptr), std::invalid_argument);
  EXPECT_THROW(Executor::shared().mainQueue()->async(nullptr), std::invalid_argument);
}

// Tasks still pending when the queue's last reference goes have all run by the time the scope
// ends.
TEST(ExecRealQueue, PendingTasksRunWhenTheLastReferenceGoes) {
  std::atomic<int> ran{0};
  {
    auto queue = Executor::shared().makeSerialQueue("test.drop");
    for (int i = 0; i < 100; ++i) queue->async([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(ExecRealQueue, QueueMayBeReleasedByItsOwnTask) {
  std::promise<void> done;
  auto queue = Executor::shared().makeSerialQueue("test.self");
  auto* raw = queue.get();
  // The task holds the only reference, so the queue is destroyed from within its own task. The
  // test passes if the task still completes within five seconds.
  raw->async([queue = std::move(queue), &done]() mutable {
    queue.reset();
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ExecRealQueue, GlobalQueueRunsTasksAtTheSameTime) {
  auto global = Executor::shared().globalQueue();
  EXPECT_FALSE(global->isSerial());
  // The latch needs both tasks inside at once, so running them one at a time would leave the first
  // blocked, and the five-second waits would fail.
  std::latch bothInside(2);
  std::promise<void> first, second;
  global->async([&] {
    bothInside.arrive_and_wait();  // returns only when the other task runs too
    first.set_value();
  });
  global->async([&] {
    bothInside.arrive_and_wait();
    second.set_value();
  });
  EXPECT_EQ(first.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ExecRealQueue, TimerFiresOnItsQueueNotBeforeItsWallClockDeadline) {
  auto queue = Executor::shared().makeSerialQueue("test.timer");
  const auto deadline = platform::RealClock::instance().now() + 5ms;
  std::promise<platform::WallTime> firedAt;
  std::atomic<bool> onQueue{false};
  auto timer = Executor::shared().scheduleTimer(queue, TimerSpec::once(deadline), [&] {
    onQueue = queue->isCurrent();
    firedAt.set_value(platform::RealClock::instance().now());
  });
  auto fired = firedAt.get_future();
  ASSERT_EQ(fired.wait_for(5s), std::future_status::ready);
  // The handler's reading of the real clock is at least the deadline, and it ran on the target
  // queue. Once that queue drains, the one-shot timer is invalid.
  EXPECT_GE(fired.get(), deadline);
  EXPECT_TRUE(onQueue.load());
  queue->sync([] {});
  EXPECT_FALSE(timer.isValid());
}

TEST(ExecRealQueue, RepeatingTimerWithWeakTargetStopsOnCancel) {
  auto queue = Executor::shared().makeSerialQueue("test.repeat");
  struct Target {
    std::atomic<int> firings{0};
    std::promise<void> third;
  };
  auto target = std::make_shared<Target>();
  auto timer = Executor::shared().scheduleTimer<Target>(
      queue, TimerSpec::repeating(platform::RealClock::instance().now(), 1ms), target, [](Target& t) {
        if (++t.firings == 3) t.third.set_value();
      });
  ASSERT_EQ(target->third.get_future().wait_for(5s), std::future_status::ready);
  // Cancelling on the timer's own serial queue means no firing runs concurrently, so atCancel is
  // read after the last handler that could have run.
  queue->sync([&] { timer.cancel(); });
  const int atCancel = target->firings.load();
  // A timer due five periods later has fired and the queue has run all before it: the timer
  // thread hands deadlines over in order, so a firing of the cancelled timer would have come first.
  std::promise<void> markerFired;
  auto marker = Executor::shared().scheduleTimer(queue, TimerSpec::once(platform::RealClock::instance().now() + 5ms),
                                                 [&] { markerFired.set_value(); });
  ASSERT_EQ(markerFired.get_future().wait_for(30s), std::future_status::ready);
  queue->sync([] {});
  EXPECT_EQ(target->firings.load(), atCancel);
  EXPECT_FALSE(timer.isValid());
}

}  // namespace

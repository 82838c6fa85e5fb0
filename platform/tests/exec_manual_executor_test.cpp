// The manual executor: deterministic queues and timers for the tests of every subsystem.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/exec/manual_executor.h"

using namespace std::chrono_literals;
using platform::Executor;
using platform::ManualExecutor;
using platform::TimerSpec;

namespace {

// The executor is declared before start, so start reads its clock before any test advances it. log
// keeps task names in the order they ran.
struct ManualExecutorTest : ::testing::Test {
  ManualExecutor executor;
  std::vector<std::string> log;
  platform::WallTime start = executor.clock().now();
  // entry is captured by value, so the returned task may be built from a temporary string.
  auto record(std::string entry) {
    return [this, entry] { log.push_back(entry); };
  }
};

// Constructing a ManualExecutor installs it as the shared executor, and destroying a nested one
// puts back the one it replaced.
TEST_F(ManualExecutorTest, IsInstalledForItsLifetime) {
  EXPECT_EQ(&Executor::shared(), &executor);
  {
    ManualExecutor inner;
    EXPECT_EQ(&Executor::shared(), &inner);
  }
  EXPECT_EQ(&Executor::shared(), &executor);
}

TEST_F(ManualExecutorTest, RunsTasksOfAllQueuesInPostingOrderOnlyWhenAsked) {
  auto a = executor.makeSerialQueue("a");
  auto b = executor.makeSerialQueue("b");
  a->async(record("a1"));
  executor.mainQueue()->async(record("main"));
  b->async(record("b1"));
  executor.globalQueue()->async(record("global"));
  a->async([&] {
    log.push_back("a2");
    b->async(record("b2 posted by a2"));
  });
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(executor.pendingTasks(), 5u);
  // runUntilIdle counts every task it runs, including tasks posted while it runs. Five tasks are
  // posted up front and a2 posts b2, which gives six, interleaved across queues in posting order.
  EXPECT_EQ(executor.runUntilIdle(), 6u);
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "main", "b1", "global", "a2", "b2 posted by a2"}));
}

TEST_F(ManualExecutorTest, SyncRunsEarlierTasksOfItsQueueFirstAndInlineOnItself) {
  auto queue = executor.makeSerialQueue("q");
  auto other = executor.makeSerialQueue("other");
  queue->async(record("earlier"));
  other->async(record("other queue"));
  // sync first runs the earlier task of its own queue but not the task on the other queue. A
  // nested sync on the queue already running goes inline instead of waiting on itself.
  queue->sync([&] {
    log.push_back("sync");
    EXPECT_TRUE(queue->isCurrent());
    queue->sync(record("nested sync on the same queue"));
  });
  EXPECT_EQ(log, (std::vector<std::string>{"earlier", "sync", "nested sync on the same queue"}));
  executor.runUntilIdle();
  EXPECT_EQ(log.back(), "other queue");
}

TEST_F(ManualExecutorTest, KnowsWhereCodeRuns) {
  auto queue = executor.makeSerialQueue("q");
  EXPECT_TRUE(executor.isMainThread());
  EXPECT_TRUE(executor.mainQueue()->isCurrent());
  EXPECT_FALSE(queue->isCurrent());
  queue->async([&] {
    EXPECT_TRUE(queue->isCurrent());
    EXPECT_FALSE(platform::isMainThread());
    EXPECT_FALSE(executor.mainQueue()->isCurrent());
  });
  executor.mainQueue()->async([&] {
    EXPECT_TRUE(platform::isMainThread());
    EXPECT_FALSE(queue->isCurrent());
  });
  EXPECT_EQ(executor.runUntilIdle(), 2u);
}

TEST_F(ManualExecutorTest, TimersFireInDeadlineOrderWithTheClockAtEachDeadline) {
  auto queue = executor.makeSerialQueue("q");
  struct Case {
    const char* name;
    std::chrono::milliseconds offset;
  };
  // The timers are scheduled out of deadline order, and the two at 20ms share a deadline, so they
  // fire in the order they were scheduled.
  const Case cases[] = {{"c at 30ms", 30ms}, {"a at 10ms", 10ms}, {"b1 at 20ms", 20ms}, {"b2 at 20ms", 20ms}};
  std::vector<platform::WallTime> firedAt;
  for (const auto& c : cases)
    executor.scheduleTimer(queue, TimerSpec::once(start + c.offset), [&, name = c.name] {
      log.push_back(name);
      firedAt.push_back(executor.clock().now());
    });
  // advance steps the clock to each due deadline in turn, so a handler reads its own deadline from
  // the clock. Advancing 15ms fires only the 10ms timer.
  executor.advance(15ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a at 10ms"}));
  executor.advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"a at 10ms", "b1 at 20ms", "b2 at 20ms", "c at 30ms"}));
  EXPECT_EQ(firedAt, (std::vector<platform::WallTime>{start + 10ms, start + 20ms, start + 20ms, start + 30ms}));
  EXPECT_EQ(executor.clock().now(), start + 15ms + 1s);
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST_F(ManualExecutorTest, RepeatingTimerFiresAtEachIntervalUntilCancelled) {
  int firings = 0;
  auto timer =
      executor.scheduleTimer(executor.mainQueue(), TimerSpec::repeating(start + 3s, 1s, 1s), [&] { ++firings; });
  executor.advance(2999ms);
  EXPECT_EQ(firings, 0);
  executor.advance(1ms);
  EXPECT_EQ(firings, 1);
  // Going from 3s to 5.5s passes the deadlines at 4s and 5s, so two more firings make three.
  executor.advance(2500ms);  // 4s and 5s
  EXPECT_EQ(firings, 3);
  EXPECT_TRUE(timer.isValid());
  timer.cancel();
  timer.cancel();  // idempotent
  EXPECT_FALSE(timer.isValid());
  // Ten more seconds bring no firing, so cancelling ended the repeating schedule.
  executor.advance(10s);
  EXPECT_EQ(firings, 3);
}

TEST_F(ManualExecutorTest, CancelledTimerNeverFires) {
  struct Case {
    const char* name;
    bool cancelBeforeDeadline;
    bool cancelFromEarlierTimerAtSameDeadline;
    int expectedFirings;
  };
  const Case cases[] = {
      {"cancelled before the deadline", true, false, 0},
      {"cancelled by a timer due at the same moment", false, true, 0},
      {"left alone", false, false, 1},
  };
  // Each case makes a fresh queue and sets its deadline one second from the clock's current time,
  // because earlier cases have already advanced the clock.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = executor.makeSerialQueue("q");
    const auto deadline = executor.clock().now() + 1s;
    int firings = 0;
    platform::Timer timer;
    // The cancelling timer is scheduled first at the same deadline, so it runs first, and its
    // cancel must stop a firing that is already due.
    if (c.cancelFromEarlierTimerAtSameDeadline)
      executor.scheduleTimer(executor.mainQueue(), TimerSpec::once(deadline), [&] { timer.cancel(); });
    timer = executor.scheduleTimer(queue, TimerSpec::once(deadline), [&] { ++firings; });
    if (c.cancelBeforeDeadline) timer.cancel();
    executor.advance(1s);
    EXPECT_EQ(firings, c.expectedFirings);
    // Whether it fired or was cancelled, a one-shot timer is invalid afterwards, and cancelling it
    // again is accepted.
    EXPECT_FALSE(timer.isValid());
    timer.cancel();
  }
}

TEST_F(ManualExecutorTest, RepeatingTimerCancelsItselfFromItsHandler) {
  int firings = 0;
  platform::Timer timer;
  timer = executor.scheduleTimer(executor.mainQueue(), TimerSpec::repeating(start + 1s, 1s), [&] {
    // A cancel from inside its own handler stops further firings, so a whole minute yields only
    // two.
    if (++firings == 2) timer.cancel();
  });
  executor.advance(1min);
  EXPECT_EQ(firings, 2);
}

TEST_F(ManualExecutorTest, TimerDeadlineIsWallClockTime) {
  // A deadline already passed (the wall clock was set forward) fires at the next turn.
  int firings = 0;
  executor.scheduleTimer(executor.mainQueue(), TimerSpec::once(start + 1h), [&] { ++firings; });
  // Setting the clock past a deadline leaves the timer due, so runUntilIdle fires it without any
  // advance.
  executor.manualClock().set(start + 2h);
  executor.runUntilIdle();
  EXPECT_EQ(firings, 1);
  // Setting the clock back delays a deadline by the same amount.
  executor.scheduleTimer(executor.mainQueue(), TimerSpec::once(start + 3h), [&] { ++firings; });
  executor.manualClock().set(start);
  // With the clock set back to start, the 3h deadline is three hours away again: 2h59m is not
  // enough, and one more hour is.
  executor.advance(2h + 59min);
  EXPECT_EQ(firings, 1);
  executor.advance(1h);
  EXPECT_EQ(firings, 2);
}

TEST_F(ManualExecutorTest, TimerHoldsItsTargetWeakly) {
  struct Target {
    int firings = 0;
  };
  auto target = std::make_shared<Target>();
  std::weak_ptr<Target> watch = target;
  // The timer does not keep the target alive. After the last shared_ptr is dropped, further
  // deadlines end the timer and it no longer counts as pending.
  auto timer = executor.scheduleTimer<Target>(executor.mainQueue(), TimerSpec::repeating(start + 1s, 1s), target,
                                              [](Target& t) { ++t.firings; });
  executor.advance(2s);
  EXPECT_EQ(target->firings, 2);
  target.reset();
  EXPECT_TRUE(watch.expired());  // the timer did not keep it
  executor.advance(5s);
  EXPECT_FALSE(timer.isValid());
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST_F(ManualExecutorTest, EndedTimerReleasesWhatItsHandlerHolds) {
  struct Case {
    const char* name;
    bool repeating;
    bool cancel;
  };
  const Case cases[] = {{"one-shot after firing", false, false}, {"repeating, cancelled", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    const auto first = executor.clock().now() + 1s;
    auto timer = executor.scheduleTimer(executor.mainQueue(),
                                        c.repeating ? TimerSpec::repeating(first, 1s) : TimerSpec::once(first),
                                        [held] { ++*held; });
    // After this reset, only the handler's capture keeps the int alive, so watch shows when the
    // executor releases the handler.
    held.reset();
    executor.advance(1s);
    // A one-shot timer releases its handler once it has fired, and a repeating one keeps it until
    // it is cancelled.
    EXPECT_EQ(watch.expired(), !c.repeating);
    if (c.cancel) timer.cancel();
    EXPECT_TRUE(watch.expired());  // while the handle itself is still kept
  }
}

TEST_F(ManualExecutorTest, RepeatingTimerCoalescesFiringsMissedWhenTheClockJumps) {
  int firings = 0;
  executor.scheduleTimer(executor.mainQueue(), TimerSpec::repeating(start + 1s, 1s), [&] { ++firings; });
  // The jump passes about 3600 deadlines, yet the timer fires once. Its next deadline is start +
  // 1h + 1s, which is 500ms later.
  executor.manualClock().set(start + 1h + 500ms);
  executor.runUntilIdle();
  EXPECT_EQ(firings, 1);
  executor.advance(500ms);  // the next firing is at the next whole interval
  EXPECT_EQ(firings, 2);
}

TEST_F(ManualExecutorTest, AfterIsRelativeToTheExecutorClock) {
  executor.after(executor.globalQueue(), 500ms, record("after"));
  executor.advance(499ms);
  EXPECT_TRUE(log.empty());
  executor.advance(1ms);
  EXPECT_EQ(log, (std::vector<std::string>{"after"}));
}

TEST_F(ManualExecutorTest, RejectsTimeGoingBackAndEmptyHandlers) {
  // A negative advance, an empty handler, and a null queue are each refused with invalid_argument.
  EXPECT_THROW(executor.advance(-1s), std::invalid_argument);
  EXPECT_THROW(executor.scheduleTimer(executor.mainQueue(), TimerSpec::once(start), std::function<void()>()),
               std::invalid_argument);
  EXPECT_THROW(executor.scheduleTimer(nullptr, TimerSpec::once(start), [] {}), std::invalid_argument);
  EXPECT_THROW(executor.makeSerialQueue("q")->async(nullptr), std::invalid_argument);
}

}  // namespace

TEST_F(ManualExecutorTest, NextTimerDeadlineIsTheEarliestLiveTimer) {
  // nextTimerDeadline is empty with no timers and tracks the earliest deadline among uncancelled
  // timers. It is empty again once the last one has fired.
  EXPECT_FALSE(executor.nextTimerDeadline());
  auto later = executor.scheduleTimer(executor.mainQueue(), TimerSpec::once(start + 2s), [] {});
  auto sooner = executor.scheduleTimer(executor.mainQueue(), TimerSpec::once(start + 1s), [] {});
  EXPECT_EQ(executor.nextTimerDeadline(), start + 1s);
  sooner.cancel();
  EXPECT_EQ(executor.nextTimerDeadline(), start + 2s);
  executor.advance(2s);
  EXPECT_FALSE(executor.nextTimerDeadline());
}

// A worker thread may still hold a queue when the test's executor ends (a request finishing late):
// what it posts then is dropped, with everything the task holds, and nothing touches the executor.
TEST_F(ManualExecutorTest, QueueOutlivingItsExecutorDropsWhatIsPostedToIt) {
  platform::QueuePtr queue, main;
  {
    ManualExecutor inner;
    queue = inner.makeSerialQueue("late");
    main = inner.mainQueue();
  }
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  // The worker's lambda holds the only shared_ptr to the int, so watch expires only when the
  // dropped task is destroyed.
  std::thread worker([&, held = std::move(held)]() mutable {
    queue->async([held] { ++*held; });
    main->async([] {});
  });
  worker.join();
  EXPECT_TRUE(watch.expired());  // dropped, never run
  EXPECT_FALSE(main->isCurrent());
  int ran = 0;
  queue->sync([&] { ++ran; });  // nothing left to wait for: runs on the caller
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(executor.pendingTasks(), 0u);  // the executor installed now got none of it
}

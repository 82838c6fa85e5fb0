// A burst that fits in the store waits whole between the callers and the store: none of it is
// dropped in memory, whatever the store's size; a burst larger than the store keeps what the store
// itself keeps.
#include <algorithm>
#include <map>

#include "Beacon/BCBeacon.h"
#include "Beacon/tests/channel_test_support.h"

namespace {

class BacklogBurstFixture : public ChannelFixture {
 protected:
  // The store's size, set through the group as an application sets it; true when it took.
  bool resizeStore(std::int64_t bytes) {
    std::optional<bool> changed;
    group->setMaxStorageSize(bytes, [&](bool ok) { changed = ok; });
    executor.runUntilIdle();
    return changed.value_or(false);
  }
  int dropWarnings() {
    const auto lines = takeLogged();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const LoggedLine& line) {
      return line.level == BCLogLevelWarning && line.text.find("dropped") != std::string::npos;
    }));
  }
};

}  // namespace

// 10,000 logs enqueued before the group's queue runs once all wait at the same time. They take a
// fraction of the store's 10 MiB, so every one is stored, and no warning speaks of a drop.
TEST_F(BacklogBurstFixture, TenThousandLogsEnqueuedBeforeTheQueueRunsAreAllStored) {
  auto unit = addUnit();
  auto delegate = std::make_shared<RecordingChannelDelegate>();
  group->addDelegate(delegate);
  recordLogs(BCLogLevelWarning);
  for (int i = 0; i < 10000; ++i) unit->enqueueItem(BCStoreTestLog::make("log " + std::to_string(i)), BCFlagsNormal);
  EXPECT_EQ(group->backlog()->count(), 10000u);
  executor.runUntilIdle();
  EXPECT_EQ(storage->countLogs(), 10000u);
  EXPECT_EQ(delegate->completed, 10000);
  EXPECT_EQ(dropWarnings(), 0);
}

// With the store made small through the group, a burst many times its size keeps what the store's
// own rule keeps at its limit: the critical log, and an unbroken run of the newest normal logs,
// fewer than waited in memory.
TEST_F(BacklogBurstFixture, ABurstLargerThanAStoreMadeSmallFillsItWithTheNewestLogs) {
  ASSERT_TRUE(resizeStore(128 << 10));
  auto unit = addUnit(3, 100000, 1);
  constexpr int kLogs = 2000;
  for (int i = 0; i < kLogs; ++i) {
    unit->enqueueItem(BCStoreTestLog::make(std::to_string(i)), BCFlagsNormal);
    if (i == kLogs / 4) unit->enqueueItem(BCStoreTestLog::make("critical"), BCFlagsCritical);
  }
  const std::size_t waited = group->backlog()->count();
  executor.runUntilIdle();
  std::vector<int> normal;
  bool critical = false;
  storage->loadLogsWithGroupId("Test", kLogs + 1, {}, std::nullopt, std::nullopt, [&](const auto& logs, const auto&) {
    for (const auto& l : logs) {
      const std::string payload = payloadOf(l);
      if (payload == "critical")
        critical = true;
      else
        normal.push_back(std::stoi(payload));
    }
  });
  EXPECT_TRUE(critical);
  ASSERT_FALSE(normal.empty());
  std::sort(normal.begin(), normal.end());
  EXPECT_EQ(normal.back(), kLogs - 1);
  EXPECT_EQ(normal.front(), kLogs - static_cast<int>(normal.size())) << "not an unbroken run of the newest";
  // The store evicted some of what waited, so what the backlog dropped before (older still) the
  // store would not have kept either.
  EXPECT_GT(waited, normal.size() + 1);
}

namespace {

// Counts the logs its channels finished with, and those it heard of off the group's queue.
class QueueCheckingDelegate : public BCChannelDelegate {
 public:
  explicit QueueCheckingDelegate(platform::QueuePtr queue) : queue_(std::move(queue)) {}
  void channelDidCompleteEnqueueingLog(BCChannelUnitProtocol&, const BCLogPtr&, const std::string&) override {
    ++completed;
    if (!queue_->isCurrent()) ++offQueue;
  }
  int completed = 0, offQueue = 0;

 private:
  platform::QueuePtr queue_;
};

}  // namespace

// A burst far larger than a small store, enqueued while the group's queue never gets to run: the
// logs dropped in memory add up to many times their limit, and still every one of them is
// finished on the group's queue, none on the caller's thread.
TEST_F(BacklogBurstFixture, EveryDroppedLogIsFinishedOnTheGroupsQueue) {
  ASSERT_TRUE(resizeStore(BCBeacon::kMinimumStorageSize));
  auto unit = addUnit();
  auto delegate = std::make_shared<QueueCheckingDelegate>(group->logsDispatchQueue());
  group->addDelegate(delegate);
  // At least a kilobyte each as the backlog counts them: 30,000 drops pass 8 MiB three times over.
  constexpr int kLogs = 30000;
  for (int i = 0; i < kLogs; ++i) unit->enqueueItem(BCStoreTestLog::make("log " + std::to_string(i)), BCFlagsNormal);
  EXPECT_EQ(delegate->offQueue, 0) << "delegates heard of dropped logs on the caller's thread";
  executor.runUntilIdle();
  EXPECT_EQ(delegate->completed, kLogs);
  EXPECT_EQ(delegate->offQueue, 0);
}

namespace {

// A caller that goes on adding while the queue saves: every log the queue stores lets it add a
// few more, until all are added.
class AddingWhileSavingDelegate : public BCChannelDelegate {
 public:
  AddingWhileSavingDelegate(std::weak_ptr<BCChannelUnitDefault> unit, int total, int perStored)
      : unit_(std::move(unit)), total_(total), perStored_(perStored) {}
  void add(int count) {
    auto unit = unit_.lock();
    for (int i = 0; i < count && added < total_; ++i, ++added) {
      // Every 25th log is critical: it ranks above the rest.
      const bool critical = added % 25 == 0;
      unit->enqueueItem(BCStoreTestLog::make((critical ? "c" : "n") + std::to_string(added)),
                        critical ? BCFlagsCritical : BCFlagsNormal);
    }
  }
  void channelDidFinishEnqueueingLog(BCChannelUnitProtocol&, const BCLogPtr&, const std::string&,
                                     BCEnqueueOutcome outcome) override {
    if (outcome == BCEnqueueOutcome::Stored) add(perStored_);
  }
  int added = 0;

 private:
  std::weak_ptr<BCChannelUnitDefault> unit_;
  int total_, perStored_;
};

// Whether the numbers of one priority are every one of that priority from the first kept to the
// last log.
bool isTheNewestUnbrokenRun(const std::vector<int>& kept, bool critical, int total) {
  std::vector<int> newest;
  for (int i = kept.empty() ? total : kept.front(); i < total; ++i)
    if ((i % 25 == 0) == critical) newest.push_back(i);
  return !kept.empty() && kept == newest;
}

}  // namespace

// A burst that outruns the queue's saves while the store has room: the memory for what waits
// runs out, not the store. What is kept is what the store's own rule keeps: of each priority, an
// unbroken run of its newest logs, not runs of one save each with holes between, and a critical
// log is not dropped for a normal one.
TEST_F(BacklogBurstFixture, ABurstPastTheWaitingMemoryKeepsTheNewestUnbrokenRunOfEachPriority) {
  auto unit = addUnit(3, 100000, 1);
  group->backlog()->setMemoryByteLimit(60 * BCSaveBacklog::footprintOf(*BCStoreTestLog::make("n1000")).memory);
  constexpr int kLogs = 3000;
  auto caller = std::make_shared<AddingWhileSavingDelegate>(unit, kLogs, 8);
  group->addDelegate(caller);
  recordLogs(BCLogLevelWarning);
  caller->add(200);
  executor.runUntilIdle();
  ASSERT_EQ(caller->added, kLogs);

  std::map<char, std::vector<int>> kept;
  storage->loadLogsWithGroupId("Test", kLogs, {}, std::nullopt, std::nullopt, [&](const auto& logs, const auto&) {
    for (const auto& l : logs) {
      const std::string payload = payloadOf(l);
      kept[payload[0]].push_back(std::stoi(payload.substr(1)));
    }
  });
  for (auto& [priority, numbers] : kept) std::sort(numbers.begin(), numbers.end());
  const auto& normal = kept['n'];
  const auto& critical = kept['c'];
  EXPECT_TRUE(isTheNewestUnbrokenRun(normal, false, kLogs))
      << normal.size() << " normal logs kept, from " << (normal.empty() ? -1 : normal.front());
  EXPECT_TRUE(isTheNewestUnbrokenRun(critical, true, kLogs))
      << critical.size() << " critical logs kept, from " << (critical.empty() ? -1 : critical.front());
  EXPECT_LT(normal.size(), static_cast<std::size_t>(kLogs - kLogs / 25)) << "nothing was dropped";
  EXPECT_EQ(critical.size(), static_cast<std::size_t>(kLogs / 25)) << "a critical log went for a normal one";
  EXPECT_EQ(dropWarnings(), 1);
}

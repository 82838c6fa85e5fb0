// The logs waiting between the callers and the store: bounded, dropped by the store's own rule
// when full (with one warning per burst), crash-channel logs saved before a waiting backlog, and
// what a flush finds after a save of several.
#include <algorithm>

#include "Beacon/tests/channel_test_support.h"
#include "Beacon/tests/store_raw_db.h"

using namespace std::chrono_literals;

namespace {

class BacklogFixture : public ChannelFixture {
 protected:
  // Room for `logs` plain logs in the group's backlog, with payloads of up to 10 characters (a log
  // counts its payload's length too).
  void limitBacklogTo(std::size_t logs) {
    group->backlog()->setStoredByteLimit(logs * BCSaveBacklog::storedBytesAtLeast(*BCStoreTestLog::make(
                                                    std::string(10, 'x'), platform::Date(std::chrono::seconds(1)))));
  }
  std::vector<std::string> storedPayloads(const std::string& groupId = "Test") {
    std::vector<std::string> out;
    storage->loadLogsWithGroupId(groupId, 100000, {}, std::nullopt, std::nullopt, [&](const auto& logs, const auto&) {
      for (const auto& l : logs) out.push_back(std::static_pointer_cast<BCStoreTestLog>(l)->payload);
    });
    return out;
  }
  std::vector<std::string> dropWarnings() {
    std::vector<std::string> out;
    for (const auto& line : takeLogged())
      if (line.level == BCLogLevelWarning && line.text.find("dropped") != std::string::npos) out.push_back(line.text);
    return out;
  }
};

}  // namespace

// 60 logs waiting together are saved in one transaction and then counted: the 50th sets off the
// flush, which finds all 60 stored and sends them at once as 50 and 10. None is lost or sent
// twice, and no timer is left waiting.
TEST_F(BacklogFixture, SixtyLogsWaitingTogetherGoAsFiftyAndTenAtOnce) {
  auto unit = addUnit();
  enqueue(unit, 60);
  ASSERT_EQ(ingestion->sent.size(), 2u);
  EXPECT_EQ(logsIn(0), 50u);
  EXPECT_EQ(logsIn(1), 10u);
  EXPECT_EQ(unit->itemsCount(), 10u);  // the ten counted after the flush
  ingestion->reply(0, 200);
  ingestion->reply(1, 200);
  executor.advance(3s);
  EXPECT_EQ(ingestion->sent.size(), 2u);  // the timer finds them gone: nothing sent twice
  EXPECT_EQ(storage->countLogs(), 0u);
}

// A full backlog drops the oldest normal logs, never the critical one among them; every log is
// still completed to the delegates, and one warning counts the dropped ones.
TEST_F(BacklogFixture, ACriticalLogSurvivesABurstThatDropsNormalOnes) {
  auto unit = addUnit();
  auto delegate = std::make_shared<RecordingChannelDelegate>();
  group->addDelegate(delegate);
  limitBacklogTo(10);
  recordLogs(BCLogLevelWarning);
  for (int i = 0; i < 30; ++i) unit->enqueueItem(BCStoreTestLog::make("early " + std::to_string(i)), BCFlagsNormal);
  unit->enqueueItem(BCStoreTestLog::make("critical"), BCFlagsCritical);
  for (int i = 0; i < 30; ++i) unit->enqueueItem(BCStoreTestLog::make("late " + std::to_string(i)), BCFlagsNormal);
  EXPECT_LE(group->backlog()->count(), 10u);
  executor.runUntilIdle();

  auto stored = storedPayloads();
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> expected{"critical"};
  for (int i = 21; i < 30; ++i) expected.push_back("late " + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(delegate->completed, 61);
  auto warnings = dropWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(" 51 log(s)"), std::string::npos) << warnings[0];
}

// The caller only hands a dropped log over: it is finished to the delegates later, off the
// caller's thread, and still exactly once.
TEST_F(BacklogFixture, ADroppedLogIsFinishedOffTheCallersThread) {
  auto unit = addUnit();
  auto delegate = std::make_shared<RecordingChannelDelegate>();
  group->addDelegate(delegate);
  limitBacklogTo(5);
  for (int i = 0; i < 40; ++i) unit->enqueueItem(BCStoreTestLog::make("d" + std::to_string(i)), BCFlagsNormal);
  EXPECT_EQ(delegate->completed, 0);
  executor.runUntilIdle();
  EXPECT_EQ(delegate->completed, 40);
  EXPECT_EQ(storedPayloads().size(), 5u);
}

// When the backlog holds only critical logs, a normal one is dropped itself.
TEST_F(BacklogFixture, ANormalLogNeverPushesOutACriticalOne) {
  auto unit = addUnit();
  limitBacklogTo(3);
  for (int i = 0; i < 3; ++i) unit->enqueueItem(BCStoreTestLog::make("critical " + std::to_string(i)), BCFlagsCritical);
  unit->enqueueItem(BCStoreTestLog::make("normal"), BCFlagsNormal);
  executor.runUntilIdle();
  auto stored = storedPayloads();
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"critical 0", "critical 1", "critical 2"}));
}

// One warning per burst: a burst ends when the backlog has emptied, not at each save; a burst
// without drops says nothing. In the last burst more logs arrive during each of its first two saves
// (from a delegate here, as from another thread), each time dropping some: they keep the burst
// going past those saves.
TEST_F(BacklogFixture, TheDroppedCountIsWarnedOncePerBurst) {
  auto unit = addUnit(3, 1000);
  limitBacklogTo(10);
  recordLogs(BCLogLevelWarning);
  struct LateLogs : RecordingChannelDelegate {
    std::shared_ptr<BCChannelUnitDefault> unit;
    int rounds = 0;
    std::string trigger;  // the log whose finishing brings 20 more: the newest, so one that is saved
    void channelDidCompleteEnqueueingLog(BCChannelUnitProtocol&, const BCLogPtr& log, const std::string&) override {
      if (rounds == 0 || std::static_pointer_cast<BCStoreTestLog>(log)->payload != trigger) return;
      const std::string prefix = "late" + std::to_string(rounds--) + "-";
      for (int i = 0; i < 20; ++i) unit->enqueueItem(BCStoreTestLog::make(prefix + std::to_string(i)), BCFlagsNormal);
      trigger = prefix + "19";
    }
  };
  auto late = std::make_shared<LateLogs>();
  late->unit = unit;
  unit->addDelegate(late);
  struct Burst {
    int logs;
    int lateRounds;
    const char* warning;  // nullptr: none
  };
  for (const Burst& burst :
       {Burst{30, 0, " 20 log(s)"}, Burst{5, 0, nullptr}, Burst{25, 0, " 15 log(s)"}, Burst{30, 2, " 40 log(s)"}}) {
    late->rounds = burst.lateRounds;
    late->trigger = "b" + std::to_string(burst.logs - 1);
    for (int i = 0; i < burst.logs; ++i)
      unit->enqueueItem(BCStoreTestLog::make("b" + std::to_string(i)), BCFlagsNormal);
    executor.runUntilIdle();
    auto warnings = dropWarnings();
    if (!burst.warning) {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << burst.logs;
    EXPECT_NE(warnings[0].find(burst.warning), std::string::npos) << warnings[0];
  }
  EXPECT_EQ(late->rounds, 0);
  // 10, 5, 10, and of the last burst its newest 10 only: what its first two saves stored was older
  // than the logs dropped after them, and went again.
  EXPECT_EQ(storage->countLogs(), 35u);
}

// A dropped log takes with it what its burst saved before it of its own rank and of every lower
// one, as the store's eviction would: critical logs arriving while the burst's normal logs are
// saved (from a delegate here, as from another thread) overflow the backlog, so the oldest critical
// ones are dropped, and the normal logs saved before them, older and lower, go from the store too.
TEST_F(BacklogFixture, ADroppedLogTakesTheLowerRankedLogsSavedBeforeItInItsBurst) {
  auto unit = addUnit(3, 1000);
  limitBacklogTo(10);
  struct CriticalFlood : RecordingChannelDelegate {
    std::shared_ptr<BCChannelUnitDefault> unit;
    bool flooded = false;
    void channelDidCompleteEnqueueingLog(BCChannelUnitProtocol&, const BCLogPtr& log, const std::string&) override {
      if (flooded || std::static_pointer_cast<BCStoreTestLog>(log)->payload != "n4") return;
      flooded = true;
      for (int i = 0; i < 20; ++i) unit->enqueueItem(BCStoreTestLog::make("c" + std::to_string(i)), BCFlagsCritical);
    }
  };
  auto flood = std::make_shared<CriticalFlood>();
  flood->unit = unit;
  unit->addDelegate(flood);
  for (int i = 0; i < 5; ++i) unit->enqueueItem(BCStoreTestLog::make("n" + std::to_string(i)), BCFlagsNormal);
  executor.runUntilIdle();
  ASSERT_TRUE(flood->flooded);
  auto stored = storedPayloads();
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> expected;
  for (int i = 10; i < 20; ++i) expected.push_back("c" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
}

// The logs the queue has finished with go back to the adding threads, which free a few at each add
// (where they were made, so the queue and the callers do not share the allocator's lock); whatever
// is left once the backlog has drained the queue frees itself: none is kept.
TEST_F(BacklogFixture, FinishedLogsAreFreedByTheNextAddsAndNoneIsKeptOnceDrained) {
  auto unit = addUnit(3, 100000);
  constexpr int kLogs = static_cast<int>(BCSaveBacklog::kMaxLogsPerSave) + 100;
  // Adds a log while the queue finishes the second save, after the first save's logs went back.
  struct AddDuringTheSecondSave : BCChannelDelegate {
    std::shared_ptr<BCChannelUnitDefault> unit;
    std::vector<std::weak_ptr<BCLog>> made;
    int finished = 0;
    std::optional<std::size_t> freedByTheAdd;
    std::size_t freed() const {
      return static_cast<std::size_t>(
          std::count_if(made.begin(), made.end(), [](const auto& w) { return w.expired(); }));
    }
    void channelDidCompleteEnqueueingLog(BCChannelUnitProtocol&, const BCLogPtr&, const std::string&) override {
      if (++finished != kLogs - 50) return;
      const std::size_t before = freed();
      unit->enqueueItem(BCStoreTestLog::make("late"), BCFlagsNormal);
      freedByTheAdd = freed() - before;
    }
  };
  auto adder = std::make_shared<AddDuringTheSecondSave>();
  adder->unit = unit;
  unit->addDelegate(adder);
  for (int i = 0; i < kLogs; ++i) {
    auto log = BCStoreTestLog::make("log " + std::to_string(i));
    adder->made.push_back(log);
    unit->enqueueItem(log, BCFlagsNormal);
  }
  EXPECT_EQ(adder->freed(), 0u);
  executor.runUntilIdle();
  EXPECT_EQ(adder->freedByTheAdd, BCSaveBacklog::kHandedBackPerAdd);
  EXPECT_EQ(adder->freed(), adder->made.size());
  EXPECT_EQ(storage->countLogs(), static_cast<std::size_t>(kLogs) + 1);
}

// A log of a crash channel (priority 2), even one stored as normal, is saved before a backlog of
// normal logs that waited longer on the same queue.
TEST_F(BacklogFixture, ACrashChannelLogIsSavedBeforeAWaitingBacklog) {
  auto analytics = addUnit(3, 5000);
  auto crashes = std::dynamic_pointer_cast<BCChannelUnitDefault>(
      group->addChannelUnitWithConfiguration(std::make_shared<const BCChannelUnitConfiguration>("Beacon", 2, 1, 1, 3)));
  executor.runUntilIdle();
  for (int i = 0; i < 1200; ++i)
    analytics->enqueueItem(BCStoreTestLog::make("event " + std::to_string(i)), BCFlagsNormal);
  crashes->enqueueItem(BCStoreTestLog::make("handled error"), BCFlagsNormal);
  executor.runUntilIdle();
  RawDb raw(storePath());
  EXPECT_EQ(raw.single("SELECT groupId FROM logs ORDER BY id LIMIT 1"), "Beacon");
  EXPECT_EQ(raw.single("SELECT priority FROM logs WHERE groupId = 'Beacon'"), "1");
  EXPECT_EQ(raw.single("SELECT count(*) FROM logs WHERE groupId = 'Test'"), "1200");
}

// A request made after a log (here a disable with deletion) still acts after that log is saved,
// and a log enqueued after the request is not saved before it.
TEST_F(BacklogFixture, RequestsKeepTheirPlaceAmongTheWaitingLogs) {
  auto unit = addUnit(3, 1000);
  auto delegate = std::make_shared<RecordingChannelDelegate>();
  group->addDelegate(delegate);
  unit->enqueueItem(BCStoreTestLog::make("before"), BCFlagsNormal);
  unit->setEnabled(false, true);
  unit->enqueueItem(BCStoreTestLog::make("after"), BCFlagsCritical);
  executor.runUntilIdle();
  EXPECT_TRUE(storedPayloads().empty());
  EXPECT_EQ(delegate->failed, 2);  // the stored one deleted, the later one discarded
}

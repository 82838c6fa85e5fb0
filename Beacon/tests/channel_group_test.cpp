// The channel group's units and fan-out, and the common-schema mirror channels it gets from the
// mirroring delegate.
#include "Beacon/Internals/Channel/BCCollectorChannelDelegate.h"
#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/tests/channel_test_support.h"

namespace {

// Counts unit additions and records, for each completed enqueue, the group id of the unit it went
// through, so a test can tell a parent unit from its mirror by group id and by order.
class CountingDelegate : public BCChannelDelegate {
 public:
  void channelGroupDidAddChannelUnit(BCChannelGroupProtocol&, const std::shared_ptr<BCChannelUnitProtocol>&) override {
    ++added;
  }
  void channelDidCompleteEnqueueingLog(BCChannelUnitProtocol& channel, const BCLogPtr&, const std::string&) override {
    // The group id is read from the unit's own configuration, so a mirror's completion appears as
    // "Analytics/one" and its parent's as "Analytics".
    completedOn.push_back(channel.configuration()->groupId());
  }
  int added = 0;
  std::vector<std::string> completedOn;
};

}  // namespace

TEST_F(ChannelFixture, UnitsAreFoundByGroupIdFirstAddedFirst) {
  auto delegate = std::make_shared<CountingDelegate>();
  group->addDelegate(delegate);
  // A null configuration gets a null unit back and never reaches the delegates, so the count stays
  // at zero.
  EXPECT_EQ(group->addChannelUnitWithConfiguration(nullptr), nullptr);
  EXPECT_EQ(delegate->added, 0);
  auto first = addUnit(3, 50, 3, "Test");
  auto own = std::make_shared<FakeIngestion>();
  // Same group id as the first unit but with an ingestion of its own; the group still gives this
  // unit its own storage and dispatch queue, as the checks below show.
  auto second = group->addChannelUnitWithConfiguration(BCChannelUnitConfiguration::defaultConfiguration("Test"), own);
  EXPECT_EQ(delegate->added, 2);
  // Both units count as added, but a lookup by group id returns the one added first.
  EXPECT_EQ(group->channelUnitForGroupId("Test"), first);
  EXPECT_EQ(group->channelUnitForGroupId("Other"), nullptr);
  auto secondUnit = std::dynamic_pointer_cast<BCChannelUnitDefault>(second);
  EXPECT_EQ(secondUnit->ingestion(), own);
  EXPECT_EQ(secondUnit->storage(), group->storage());
  EXPECT_EQ(secondUnit->logsDispatchQueue(), group->logsDispatchQueue());
}

TEST_F(ChannelFixture, ADelegateAddedLaterHearsLaterLogsAndAReleasedOneIsSkipped) {
  auto unit = addUnit();
  auto late = std::make_shared<CountingDelegate>();
  group->addDelegate(late);
  enqueue(unit, 2);
  // The delegate was added after the unit, yet it hears both enqueues, so fan-out to delegates
  // does not depend on when a delegate joined relative to the units.
  EXPECT_EQ(late->completedOn, (std::vector<std::string>{"Test", "Test"}));
  auto released = std::make_shared<CountingDelegate>();
  group->addDelegate(released);
  // Only the group is left holding this delegate, and that reference no longer keeps it alive; the
  // next enqueue must pass over it without failing.
  released.reset();
  enqueue(unit, 1);  // nothing breaks
  // Two completions from the first enqueue plus one from the second.
  EXPECT_EQ(late->completedOn.size(), 3u);
}

TEST_F(ChannelFixture, GroupEnablingReachesIngestionUnitsAndDelegates) {
  auto unit = addUnit();
  struct Heard : BCChannelDelegate {
    void channelDidSetEnabled(BCChannelProtocol&, bool, bool) override { ++calls; }
    int calls = 0;
  };
  auto heard = std::make_shared<Heard>();
  group->addDelegate(heard);
  // Disabling without deletion reaches the ingestion as the pair (false, false) and leaves the
  // unit both disabled and paused.
  group->setEnabled(false, false);
  // The checks below depend on work that only completes once the executor has drained.
  executor.runUntilIdle();
  EXPECT_EQ(ingestion->enabledCalls.back(), std::make_pair(false, false));
  EXPECT_FALSE(unit->enabled());
  EXPECT_TRUE(unit->paused());
  EXPECT_EQ(heard->calls, 2);  // once for the group, once for its unit
}

// A delegate that pauses every unit as it is added (as the hold for a placeholder endpoint does)
// keeps the logs an earlier run left in the store from being sent: the unit looks at them only
// once its delegates have heard of it.
TEST_F(ChannelFixture, AUnitPausedAsItIsAddedSendsNoLogOfAnEarlierRun) {
  // These three logs are saved straight into the store under "Test" before any unit exists, as a
  // previous run would have left them.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(storage->saveLog(BCStoreTestLog::make("earlier " + std::to_string(i)), "Test", BCFlagsNormal));
  struct PauseOnAdd : BCChannelDelegate {
    void channelGroupDidAddChannelUnit(BCChannelGroupProtocol&,
                                       const std::shared_ptr<BCChannelUnitProtocol>& unit) override {
      // The token belongs to the delegate, so the test can later resume the unit with the same
      // holder.
      unit->pauseWithIdentifyingObject(token);
    }
    // A pause holder is identified by the object itself; the stored value plays no part.
    std::shared_ptr<int> token = std::make_shared<int>(0);
  };
  auto hold = std::make_shared<PauseOnAdd>();
  group->addDelegate(hold);
  // A full batch waits in the store: an unpaused unit would send it at once.
  auto unit = addUnit(3, 3, 3);
  // Ten virtual seconds is longer than the 3-second flush interval, so neither the batch rule nor
  // the timer can account for nothing being sent.
  executor.advance(std::chrono::seconds(10));
  executor.runUntilIdle();
  EXPECT_TRUE(unit->paused());
  EXPECT_TRUE(ingestion->sent.empty());
  EXPECT_EQ(storage->countLogs(), 3u);
  // Resumed, it sends them.
  unit->resumeWithIdentifyingObject(hold->token);
  executor.advance(std::chrono::seconds(10));
  executor.runUntilIdle();
  ASSERT_EQ(ingestion->sent.size(), 1u);
  // All three logs from the earlier run leave together in one batch.
  EXPECT_EQ(logsIn(0), 3u);
}

// Adds the mirroring delegate on top of the channel fixture; its collector is a second fake
// ingestion, so a test can tell which ingestion a unit sends through.
class MirrorFixture : public ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    collector = std::make_shared<FakeIngestion>();
    mirroring = std::make_shared<BCCollectorChannelDelegate>("INSTALL", std::string("http://127.0.0.1:9"), collector);
    group->addDelegate(mirroring);
  }
  // A log that converts with a name, as event logs do.
  class NamedLog : public BCStoreTestLog {
   public:
    std::shared_ptr<BCCommonSchemaLog> toCommonSchemaLogForTargetToken(const std::string& token,
                                                                       std::uint64_t flags) const override {
      // The base conversion is kept, and a name is set only when the conversion actually produced
      // a log.
      auto cs = BCStoreTestLog::toCommonSchemaLogForTargetToken(token, flags);
      if (cs) cs->setName(std::string("test.event"));
      return cs;
    }
  };
  // Builds a typed log with a device and a transmission target token, so the mirroring delegate
  // treats it as targeted.
  static std::shared_ptr<BCStoreTestLog> logWithToken() {
    auto log = std::make_shared<NamedLog>();
    log->setType("storeTest");
    log->setDevice(records_test::requiredDevice());
    // The test below expects the iKey "o:key1": the part before the dash, prefixed with "o:".
    log->addTransmissionTargetToken("key1-secretpart");
    return log;
  }
  std::shared_ptr<FakeIngestion> collector;
  std::shared_ptr<BCCollectorChannelDelegate> mirroring;
};

TEST_F(MirrorFixture, EveryChannelGetsAMirrorThroughTheCollector) {
  auto parent = addUnit(10, 50, 3, "Analytics");
  auto mirror = std::dynamic_pointer_cast<BCChannelUnitDefault>(mirroring->mirrorForGroupId("Analytics"));
  ASSERT_TRUE(mirror);
  // A mirror's group id is the parent's with "/one" appended, and its flush interval, batch size
  // and pending limit are copied from the parent.
  EXPECT_EQ(mirror->configuration()->groupId(), "Analytics/one");
  EXPECT_EQ(mirror->configuration()->flushInterval(), 10u);
  EXPECT_EQ(mirror->configuration()->batchSizeLimit(), 50u);
  EXPECT_EQ(mirror->configuration()->pendingBatchesLimit(), 3u);
  EXPECT_EQ(mirror->ingestion(), collector);
  // A mirror gets no mirror of its own, which is why the group holds exactly two channels.
  EXPECT_EQ(mirroring->mirrorForGroupId("Analytics/one"), nullptr);  // mirrors have none
  EXPECT_EQ(group->channels().size(), 2u);

  auto holder = std::make_shared<int>(1);
  // Pausing the parent carries over to its mirror once the executor has run; resuming with the
  // same holder releases both.
  parent->pauseWithIdentifyingObject(holder);
  executor.runUntilIdle();
  EXPECT_TRUE(mirror->paused());
  parent->resumeWithIdentifyingObject(holder);
  executor.runUntilIdle();
  EXPECT_FALSE(mirror->paused());
}

TEST_F(MirrorFixture, ATargetedLogLeavesOnlyThroughTheMirror) {
  auto parent = addUnit(3, 50, 3, "Analytics");
  auto counter = std::make_shared<CountingDelegate>();
  group->addDelegate(counter);
  parent->enqueueItem(logWithToken(), BCFlagsNormal);
  executor.runUntilIdle();
  // Filtered from the parent; its common-schema copy, enqueued while the parent's log was still
  // being prepared, is stored under the mirror.
  EXPECT_EQ(counter->completedOn, (std::vector<std::string>{"Analytics/one", "Analytics"}));
  // onParent starts at 99 so that a callback which never runs fails the zero check instead of
  // passing without notice.
  std::size_t onParent = 99, onMirror = 0;
  storage->loadLogsWithGroupId("Analytics", 10, {}, std::nullopt, std::nullopt,
                               [&](const auto& logs, const auto&) { onParent = logs.size(); });
  storage->loadLogsWithGroupId("Analytics/one", 10, {}, std::nullopt, std::nullopt, [&](const auto& logs, const auto&) {
    onMirror = logs.size();
    ASSERT_EQ(logs.size(), 1u);
    auto cs = std::dynamic_pointer_cast<BCCommonSchemaLog>(logs[0]);
    ASSERT_TRUE(cs);
    EXPECT_EQ(cs->iKey(), "o:key1");
    // Sequence 1: this is the first log seen for this iKey in its epoch.
    EXPECT_EQ(cs->ext()->sdkExt()->seq(), 1);
  });
  EXPECT_EQ(onParent, 0u);
  EXPECT_EQ(onMirror, 1u);
}

TEST_F(MirrorFixture, DisablingTheGroupWithDeletionStartsNewEpochs) {
  addUnit(3, 50, 3, "Analytics");
  auto log = std::make_shared<BCCommonSchemaLog>();
  log->setIKey(std::string("o:k"));
  auto mirror = mirroring->mirrorForGroupId("Analytics");
  // Calling the delegate's prepare step directly records an epoch and a sequence for the log's
  // iKey.
  mirroring->channelPrepareLog(*mirror, log);
  const auto before = mirroring->epochAndSeqForIKey("o:k");
  ASSERT_TRUE(before);
  // Disabling with deletion drops the record of every iKey, so the next prepare starts over.
  group->setEnabled(false, true);
  EXPECT_FALSE(mirroring->epochAndSeqForIKey("o:k").has_value());
  mirroring->channelPrepareLog(*mirror, log);
  EXPECT_NE(mirroring->epochAndSeqForIKey("o:k")->epoch(), before->epoch());
  // The new epoch starts counting again at 1.
  EXPECT_EQ(mirroring->epochAndSeqForIKey("o:k")->seq(), 1u);
  // Drains work left queued by the disable before the fixture is torn down.
  executor.runUntilIdle();
}

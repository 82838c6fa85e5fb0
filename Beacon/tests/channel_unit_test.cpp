// The channel unit on virtual time: the flush rule, the persisted start of a long interval, the
// batches in flight, replies, pause holders and disabling.
#include <stdexcept>

#include "Beacon/tests/channel_test_support.h"

using namespace std::chrono_literals;

TEST_F(ChannelFixture, FortyNineLogsLeaveThreeSecondsAfterTheLast) {
  auto unit = addUnit();
  // With an interval of 3 and a batch size of 50, 49 logs never fill a batch, so only the timer
  // can send them.
  enqueue(unit, 48);
  executor.advance(2s);
  enqueue(unit, 1);  // the 49th restarts the wait
  // The 49th log arrived at 2 s and restarts the wait, so the deadline is 2 + 3 = 5 s; at 4.999 s
  // nothing has been sent.
  executor.advance(2999ms);
  EXPECT_TRUE(ingestion->sent.empty());
  executor.advance(1ms);
  ASSERT_EQ(ingestion->sent.size(), 1u);
  EXPECT_EQ(logsIn(0), 49u);
}

TEST_F(ChannelFixture, TheFiftiethLogSendsAllFiftyAtOnce) {
  auto unit = addUnit();
  enqueue(unit, 49);
  EXPECT_TRUE(ingestion->sent.empty());
  // The 50th log reaches the batch size limit and is sent without waiting for the timer, which
  // leaves the unit's item count at 0.
  enqueue(unit, 1);
  ASSERT_EQ(ingestion->sent.size(), 1u);
  EXPECT_EQ(logsIn(0), 50u);
  EXPECT_EQ(unit->itemsCount(), 0u);
}

TEST_F(ChannelFixture, ALongIntervalPersistsItsStartAndKeepsItsDeadline) {
  // An interval of 10 seconds is long enough that its start time is persisted.
  auto unit = addUnit(10);
  const auto t0 = executor.clock().now();
  enqueue(unit, 1);
  auto start = startTimer();
  ASSERT_TRUE(start && start->asDate());
  // The stored start is a date equal to the virtual time of the first enqueue.
  EXPECT_EQ(*start->asDate(), t0);
  executor.advance(4s);
  enqueue(unit, 1);  // re-armed with the 6 seconds that remain
  // The deadline stays at t0 + 10 s rather than moving to 4 + 10 = 14 s.
  EXPECT_EQ(executor.nextTimerDeadline(), t0 + 10s);
  // 4 s + 5.999 s = 9.999 s, one millisecond short of the deadline.
  executor.advance(5999ms);
  EXPECT_TRUE(ingestion->sent.empty());
  executor.advance(1ms);
  ASSERT_EQ(ingestion->sent.size(), 1u);
  EXPECT_EQ(logsIn(0), 2u);
  EXPECT_FALSE(startTimer().has_value());  // removed once the timer fired
}

TEST_F(ChannelFixture, AfterARelaunchWithAnOldStartTheFirstLogGoesAtOnce) {
  // A stored start 60 s in the past is older than the 10 s interval, so the wait has already run
  // out.
  BCUserDefaults::shared().setObject(platform::Value(platform::Date(executor.clock().now() - 60s)),
                                     "BCChannelStartTimer:Test");
  auto unit = addUnit(10);
  enqueue(unit, 1);
  ASSERT_EQ(ingestion->sent.size(), 1u);
  EXPECT_FALSE(startTimer().has_value());
}

TEST_F(ChannelFixture, AStartInTheFutureIsReplacedAndTheFullIntervalWaited) {
  // A stored start one hour ahead cannot be valid, so it is replaced by the current time.
  BCUserDefaults::shared().setObject(platform::Value(platform::Date(executor.clock().now() + 1h)),
                                     "BCChannelStartTimer:Test");
  auto unit = addUnit(10);
  enqueue(unit, 1);
  EXPECT_EQ(*startTimer()->asDate(), executor.clock().now());
  // 9 s of the 10 s wait have passed, so nothing has been sent yet; one more second completes it.
  executor.advance(9s);
  EXPECT_TRUE(ingestion->sent.empty());
  executor.advance(1s);
  EXPECT_EQ(ingestion->sent.size(), 1u);
}

TEST_F(ChannelFixture, TwoHundredLogsMakeThreeBatchesInFlightAndSuccessLoadsTheRest) {
  auto unit = addUnit();
  auto holder = std::make_shared<int>(1);
  // While the unit is paused, all 200 logs are stored and none are sent.
  unit->pauseWithIdentifyingObject(holder);
  enqueue(unit, 200);
  EXPECT_TRUE(ingestion->sent.empty());
  unit->resumeWithIdentifyingObject(holder);
  executor.runUntilIdle();
  // With a pending limit of 3, three batches of 50 (150 logs) go out, and the remaining 50 wait in
  // the store.
  ASSERT_EQ(ingestion->sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(logsIn(i), 50u);
  // A full pending queue is what stops further batches from loading.
  EXPECT_TRUE(unit->pendingBatchQueueFull());

  auto delegate = std::make_shared<RecordingChannelDelegate>();
  group->addDelegate(delegate);
  // A 200 reply deletes batch 0's logs and frees a slot in the pending queue.
  ingestion->reply(0, 200);
  executor.runUntilIdle();
  EXPECT_EQ(delegate->succeeded, 50);
  ASSERT_EQ(ingestion->sent.size(), 4u);  // loading resumed where it stopped
  EXPECT_EQ(logsIn(3), 50u);
  // 200 − 50 = 150: the two batches still in flight plus the new fourth batch.
  EXPECT_EQ(storage->countLogs(), 150u);
}

TEST_F(ChannelFixture, AFailedBatchStaysInTheStoreForTheNextLaunch) {
  auto unit = addUnit();
  auto delegate = std::make_shared<RecordingChannelDelegate>();
  group->addDelegate(delegate);
  enqueue(unit, 50);
  ASSERT_EQ(ingestion->sent.size(), 1u);
  // A 500 reply with an HTTP connection error fails every log in the batch.
  ingestion->reply(0, 500, platform::Error(kBCErrorDomain, kBCConnectionHttpErrorCode, "x"));
  executor.runUntilIdle();
  EXPECT_EQ(delegate->failed, 50);
  EXPECT_EQ(ingestion->sent.size(), 1u);  // nothing resumes after a failure
  EXPECT_EQ(storage->countLogs(), 50u);
  // A new launch: a fresh store on the same file loads them again.
  BCLogDBStorage relaunched;
  std::size_t loaded = 0;
  relaunched.loadLogsWithGroupId("Test", 100, {}, std::nullopt, std::nullopt,
                                 [&](const std::vector<BCLogPtr>& logs, const auto&) { loaded = logs.size(); });
  EXPECT_EQ(loaded, 50u);
}

TEST_F(ChannelFixture, Any2xxReplyIsSuccess) {
  auto unit = addUnit();
  enqueue(unit, 50);
  ASSERT_EQ(ingestion->sent.size(), 1u);
  // A 204 reply counts as success, so the batch's logs are deleted.
  ingestion->reply(0, 204);
  executor.runUntilIdle();
  EXPECT_EQ(storage->countLogs(), 0u);
}

TEST_F(ChannelFixture, DisableWithDeletionWhileTwoBatchesFlyThenEnableSendsAgain) {
  // With a pending limit of 2, the 130 logs become 2 × 50 in flight and 30 left in the store.
  auto unit = addUnit(3, 50, 2);
  auto delegate = std::make_shared<RecordingChannelDelegate>();
  group->addDelegate(delegate);
  auto holder = std::make_shared<int>(1);
  unit->pauseWithIdentifyingObject(holder);
  enqueue(unit, 130);
  unit->resumeWithIdentifyingObject(holder);
  executor.runUntilIdle();
  ASSERT_EQ(ingestion->sent.size(), 2u);
  ASSERT_TRUE(unit->pendingBatchQueueFull());

  // Disabling with deletion empties the store, reports failure only for the 30 logs not in flight,
  // and forgets the pending batch ids.
  unit->setEnabled(false, true);
  executor.runUntilIdle();
  EXPECT_EQ(storage->countLogs(), 0u);
  EXPECT_EQ(delegate->failed, 30);  // only the logs that were not in flight
  EXPECT_TRUE(unit->pendingBatchIds().empty());
  EXPECT_FALSE(unit->pendingBatchQueueFull());
  // The dropped calls complete as cancelled later; they are no longer expected.
  ingestion->reply(0, 0, BCChannelUnitDefault::connectionPausedError());
  executor.runUntilIdle();
  EXPECT_EQ(delegate->failed, 30);

  enqueue(unit, 1);  // discarding: failed, not stored
  EXPECT_EQ(delegate->failed, 31);
  // A log enqueued while disabled fails with the connection-paused error code.
  EXPECT_EQ(delegate->lastError->code, kBCConnectionPausedErrorCode);
  // Enabling without deletion lets the next full batch of 50 go out as the third send.
  unit->setEnabled(true, false);
  enqueue(unit, 50);
  ASSERT_EQ(ingestion->sent.size(), 3u);
  EXPECT_EQ(logsIn(2), 50u);
}

TEST_F(ChannelFixture, PauseHoldersCountOnceEachAndAllMustResume) {
  auto unit = addUnit();
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  unit->pauseWithIdentifyingObject(a);
  // Pausing twice with the same holder counts once, so a single resume releases it.
  unit->pauseWithIdentifyingObject(a);
  unit->resumeWithIdentifyingObject(a);
  executor.runUntilIdle();
  EXPECT_FALSE(unit->paused());

  unit->pauseWithIdentifyingObject(a);
  unit->pauseWithIdentifyingObject(b);
  // Resuming a still leaves b holding the unit.
  unit->resumeWithIdentifyingObject(a);
  executor.runUntilIdle();
  EXPECT_TRUE(unit->paused());
  enqueue(unit, 50);  // stored and counted, not sent
  EXPECT_TRUE(ingestion->sent.empty());
  EXPECT_EQ(storage->countLogs(), 50u);
  // Once the last holder releases, the stored full batch is sent.
  unit->resumeWithIdentifyingObject(b);
  executor.runUntilIdle();
  EXPECT_FALSE(unit->paused());
  EXPECT_EQ(ingestion->sent.size(), 1u);
}

TEST_F(ChannelFixture, GroupPauseDisablesTheIngestionWhileAnIngestionPauseHoldsTheUnits) {
  auto unit = addUnit();
  auto caller = std::make_shared<int>(1);
  // A group pause reaches the ingestion as setEnabled(false, false) and pauses the unit.
  group->pauseWithIdentifyingObject(caller);
  executor.runUntilIdle();
  ASSERT_FALSE(ingestion->enabledCalls.empty());
  EXPECT_EQ(ingestion->enabledCalls.back(), std::make_pair(false, false));
  EXPECT_TRUE(unit->paused());

  // Pausing the ingestion notifies its delegates, and that adds a separate hold on the unit.
  ingestion->pause();  // the ingestion holds the unit too
  group->resumeWithIdentifyingObject(caller);
  executor.runUntilIdle();
  // The group resume re-enables the ingestion with the pair (true, false).
  EXPECT_EQ(ingestion->enabledCalls.back(), std::make_pair(true, false));
  EXPECT_TRUE(unit->paused());  // still held by the ingestion
  ingestion->resume();
  executor.runUntilIdle();
  EXPECT_FALSE(unit->paused());
}

TEST(ChannelConfiguration, DefaultsAndLimitsBelowOneAreRefused) {
  // The default configuration has priority 1, an interval of 3 s, batches of 50 and 3 pending
  // batches.
  auto config = BCChannelUnitConfiguration::defaultConfiguration("Analytics");
  EXPECT_EQ(config->priority(), 1);
  EXPECT_EQ(config->flushInterval(), 3u);
  EXPECT_EQ(config->batchSizeLimit(), 50u);
  EXPECT_EQ(config->pendingBatchesLimit(), 3u);
  struct Case {
    std::uint64_t batch, pending;
    const char* message;
  };
  // Each case has one limit set to zero; the constructor must throw invalid_argument with the
  // matching text, and if it accepts the values the test fails.
  for (const Case& c :
       {Case{0, 3, "batch size limit must be at least 1"}, Case{50, 0, "pending batches limit must be at least 1"}}) {
    try {
      BCChannelUnitConfiguration("Bad", 1, 3, c.batch, c.pending);
      ADD_FAILURE() << "accepted " << c.batch << "/" << c.pending;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Each batch goes with the token of the window its logs were made in, oldest window first.
TEST_F(ChannelFixture, BatchesAreSentPerAuthTokenWindow) {
  const auto t0 = platform::Date(executor.clock().now());
  auto context = BCAuthTokenContext::sharedInstance();
  // Token A is valid from t0 − 1 h and token B from t0 − 30 min, neither with an expiry, so A's
  // window ends when B's starts.
  ASSERT_TRUE(context->setAuthTokenHistory(
      {std::make_shared<const BCAuthTokenInfo>("token-A", "acct", t0 - 1h, std::nullopt),
       std::make_shared<const BCAuthTokenInfo>("token-B", "acct", t0 - 30min, std::nullopt)}));
  auto unit = addUnit();
  auto holder = std::make_shared<int>(1);
  unit->pauseWithIdentifyingObject(holder);
  // The logs at −50 and −40 minutes fall in A's window, and the one at −10 minutes in B's.
  for (auto offset : {-50min, -40min, -10min}) unit->enqueueItem(BCStoreTestLog::make("w", t0 + offset), BCFlagsNormal);
  executor.runUntilIdle();
  unit->resumeWithIdentifyingObject(holder);
  executor.runUntilIdle();
  EXPECT_TRUE(ingestion->sent.empty());  // three logs counted: the 3-second wait runs first
  executor.advance(3s);
  // The 3-second timer fires and the logs split into two batches: two under token A, then one
  // under token B.
  ASSERT_EQ(ingestion->sent.size(), 2u);
  EXPECT_EQ(ingestion->sent[0].token, "token-A");
  EXPECT_EQ(logsIn(0), 2u);
  EXPECT_EQ(ingestion->sent[1].token, "token-B");
  EXPECT_EQ(logsIn(1), 1u);
  // The token context is shared by the whole test program: back to no history.
  BCAuthTokenContext::resetSharedInstance();
  // The persisted history is removed as well, so a later reset does not load it back.
  BCUserDefaults::shared().removeObjectForKey("BCBeaconAuthTokenHistory");
}

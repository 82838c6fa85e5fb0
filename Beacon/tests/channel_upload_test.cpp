// A channel sending through the real Beacon ingestion to the loopback server: a disable with
// deletion while batches are in flight, then enabling again, lets the channel send again.
#include "Beacon/Internals/Channel/BCChannelGroupDefault.h"
#include "Beacon/tests/store_ingestion_support.h"
#include "platform/testing/temp_folder.h"

using namespace std::chrono_literals;

TEST_F(IngestionFixture, ChannelSendsAgainAfterADisableWithDeletionWhileTwoBatchesFly) {
  // A temporary folder becomes XDG_DATA_HOME so the store is created there; the previous value is
  // saved, or an empty string if it was unset.
  kx_test::TempFolder data("kx-channel-upload");
  const std::string previous = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  // The Beacon directory is reset so that the new environment value is used.
  BCUtility::resetBeaconDirectoryForTesting();
  // The first two requests never get an answer, so both batches stay in flight.
  server.script({ScriptedReply::neverAnswer(), ScriptedReply::neverAnswer()});

  auto ingestion = beacon();
  auto group = BCChannelGroupDefault::create(ingestion);
  auto unit = std::dynamic_pointer_cast<BCChannelUnitDefault>(group->addChannelUnitWithConfiguration(
      std::make_shared<const BCChannelUnitConfiguration>("Upload", 1, 3, 50, 2)));
  executor.runUntilIdle();
  auto holder = std::make_shared<int>(1);
  unit->pauseWithIdentifyingObject(holder);
  for (int i = 0; i < 120; ++i) unit->enqueueItem(BCStoreTestLog::make("p"), BCFlagsNormal);
  executor.runUntilIdle();
  unit->resumeWithIdentifyingObject(holder);
  executor.runUntilIdle();
  ASSERT_TRUE(server.waitForRequests(2, 5s));
  ASSERT_EQ(unit->pendingBatchIds().size(), 2u);
  ASSERT_TRUE(unit->pendingBatchQueueFull());

  group->setEnabled(false, true);
  // Waits until the unit has forgotten its pending batches and is disabled; after that, the
  // ingestion must have no calls pending and the store must be empty.
  ASSERT_TRUE(pumpUntil([&] { return unit->pendingBatchIds().empty() && !unit->enabled(); }));
  EXPECT_EQ(ingestion->pendingCallCount(), 0u);
  EXPECT_EQ(group->storage()->countLogs(), 0u);

  group->setEnabled(true, false);
  ASSERT_TRUE(pumpUntil([&] { return unit->enabled() && !unit->paused(); }));
  // Fifty new logs fill one batch, so it is sent at once.
  for (int i = 0; i < 50; ++i) unit->enqueueItem(BCStoreTestLog::make("q"), BCFlagsNormal);
  ASSERT_TRUE(pumpUntil([&] { return server.requestCount() == 3 && unit->pendingBatchIds().empty(); }));
  const auto third = server.requests()[2];
  EXPECT_EQ(third.path, "/logs");
  // The body carries the new "q" payload, so the third request holds logs enqueued after
  // re-enabling.
  EXPECT_NE(third.body.find("\"payload\":\"q\""), std::string::npos);
  EXPECT_EQ(group->storage()->countLogs(), 0u);  // answered 200: deleted
  // The group, the unit and the ingestion are released and left to settle before the environment
  // and the directory are restored.
  group.reset();
  unit.reset();
  ingestion.reset();
  settle();
  ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
  BCUtility::resetBeaconDirectoryForTesting();
}

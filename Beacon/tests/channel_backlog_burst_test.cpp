// A burst that fits in the store waits whole between the callers and the store: none of it is
// dropped in memory, whatever the store's size; a burst larger than the store keeps what the store
// itself keeps.
#include <algorithm>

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

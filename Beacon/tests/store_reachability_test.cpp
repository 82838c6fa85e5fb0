/*
 * Tests how the reachability monitor turns flag bits into a 0/1 status, and how its notifier
 * behaves when built on a fake source. The fixture installs a factory scope, so every monitor it
 * creates wraps a FakeReachabilitySource driven through a shared Control. It also observes the
 * change notification on the default center. Changes reach observers only when the ManualExecutor
 * drains its queue, so each test calls runUntilIdle before checking what was posted.
 */
#include "Beacon/Internals/Network/BC_Reachability.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/exec/manual_executor.h"
#include "platform/net/testing/fake_reachability.h"
#include "platform/notify/notification_center.h"

namespace rf = platform::reachability_flags;

TEST(StoreReachability, FlagTable) {
  struct Case {
    std::uint32_t flags;
    std::int64_t status;
  };
  // Reachable alone gives 1. Adding ConnectionRequired drops it to 0 unless ConnectionOnTraffic or
  // ConnectionOnDemand is also set. InterventionRequired brings it back to 0 only while
  // ConnectionRequired is set.
  const Case cases[] = {
      {0, 0},
      {rf::kConnectionRequired, 0},
      {rf::kReachable, 1},
      {rf::kReachable | rf::kConnectionRequired, 0},
      {rf::kReachable | rf::kConnectionRequired | rf::kConnectionOnTraffic, 1},
      {rf::kReachable | rf::kConnectionRequired | rf::kConnectionOnDemand, 1},
      {rf::kReachable | rf::kConnectionRequired | rf::kConnectionOnTraffic | rf::kInterventionRequired, 0},
      {rf::kReachable | rf::kConnectionOnTraffic | rf::kInterventionRequired, 1},
      {rf::kReachable | rf::kTransientConnection | rf::kIsDirect, 1},
  };
  // The flag value is streamed so a failure names the row.
  for (const auto& c : cases) EXPECT_EQ(BC_Reachability::networkStatusForFlags(c.flags), c.status) << c.flags;
}

class StoreReachabilityNotifier : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Control is shared with every fake the factory makes, so the test can change flags after
    // the monitor exists.
    control = std::make_shared<platform::FakeReachabilitySource::Control>();
    auto c = control;
    scope = std::make_unique<platform::ReachabilitySource::FactoryScope>(
        [c] { return std::make_unique<platform::FakeReachabilitySource>(c); });
    auto& center = platform::NotificationCenter::defaultCenter();
    // The handler captures this, so TearDown must remove it before the fixture is destroyed.
    token =
        center.addObserver(kBCNetworkReachabilityChangedNotification, nullptr, [this](const platform::Notification& n) {
          senders.push_back(n.sender);
          onMain.push_back(executor.isMainThread());
        });
  }
  void TearDown() override { platform::NotificationCenter::defaultCenter().removeObserver(token); }

  platform::ManualExecutor executor;
  std::shared_ptr<platform::FakeReachabilitySource::Control> control;
  std::unique_ptr<platform::ReachabilitySource::FactoryScope> scope;
  platform::NotificationCenter::Token token;
  std::vector<const void*> senders;
  std::vector<bool> onMain;
};

TEST_F(StoreReachabilityNotifier, StartPostsOnceAtOnceThenOnEachChange) {
  auto monitor = BC_Reachability::reachabilityForInternetConnection();
  ASSERT_TRUE(monitor);
  monitor->startNotifier();
  // startNotifier posts the current status immediately, without the executor running.
  ASSERT_EQ(senders.size(), 1u);  // the initial status, although nothing changed
  EXPECT_EQ(senders[0], monitor.get());
  EXPECT_EQ(monitor->currentReachabilityStatus(), 1);
  control->setFlags(0);
  executor.runUntilIdle();
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_EQ(monitor->currentReachabilityStatus(), 0);
  // After stopNotifier, the later flag change must post nothing: the count stays at 2.
  monitor->stopNotifier();
  control->setFlags(rf::kReachable);
  executor.runUntilIdle();
  EXPECT_EQ(senders.size(), 2u);
}

TEST_F(StoreReachabilityNotifier, StartFromBackgroundThreadTakesEffectOnMain) {
  auto monitor = BC_Reachability::reachabilityForInternetConnection();
  // Starting off the main thread only queues the work: nothing is scheduled and nothing is posted
  // until the executor runs.
  std::thread([&] { monitor->startNotifier(); }).join();
  EXPECT_EQ(control->scheduleCount, 0);
  EXPECT_TRUE(senders.empty());
  executor.runUntilIdle();
  EXPECT_EQ(control->scheduleCount, 1);
  ASSERT_EQ(onMain.size(), 1u);
  EXPECT_TRUE(onMain[0]);
}

TEST_F(StoreReachabilityNotifier, UnreadableFlagsMeanNotReachable) {
  auto monitor = BC_Reachability::reachabilityForInternetConnection();
  // When flags cannot be read, status is 0 and connectionRequired is false. An empty host name
  // yields no monitor.
  control->readable = false;
  EXPECT_EQ(monitor->currentReachabilityStatus(), 0);
  EXPECT_FALSE(monitor->connectionRequired());
  EXPECT_FALSE(BC_Reachability::reachabilityWithHostName(""));
}

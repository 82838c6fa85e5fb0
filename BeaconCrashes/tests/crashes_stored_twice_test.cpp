// A crash between the store's save of logs and the channel's report that they are stored: those
// logs are both in the store and in the crash-time buffer. The next launches deliver each of them
// once, from the store, and not a second time from the buffer.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "BeaconCrashes/tests/crashes_child_support.h"
#include "BeaconCrashes/tests/crashes_collector_support.h"
#include "platform/testing/temp_folder.h"

namespace {

using platform::testing::LoopbackHttpServer;

TEST(CrashesStoredTwice, HandledErrorsStoredJustBeforeAnAbortArriveOnceAtTheNextLaunches) {
  kx_test::TempFolder folder("kx-crashes-stored");
  auto server = LoopbackHttpServer({.maxRequests = 256, .lifetime = std::chrono::seconds(120)});
  server.start();
  const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};

  // The child aborts inside the save of its twenty handled errors, once the channel has reported
  // the first one stored: the other nineteen are in the store and in the crash-time buffer.
  const CrashesChildRun crashed = runCrashesChild(folder.path(), "abort-at-store", url);
  ASSERT_FALSE(crashed.timedOut);
  ASSERT_TRUE(crashed.diedBy(SIGABRT)) << "status " << crashed.status;
  const auto tracked = crashed.values("buffered");
  ASSERT_EQ(tracked.size(), 20u);

  const CrashesChildRun next = runCrashesChild(folder.path(), "report", url);
  ASSERT_FALSE(next.timedOut);
  EXPECT_TRUE(next.exitedWith(0)) << "the crash log was never sent";
  // One more launch sends whatever the last one left.
  const CrashesChildRun last = runCrashesChild(folder.path(), "drain", url);
  EXPECT_TRUE(last.exitedWith(0)) << "status " << last.status;

  auto seen = arrivalsByType(server);
  ASSERT_EQ(seen["appleError"].size(), 1u) << "the abort arrives";
  EXPECT_EQ(seen["appleError"].begin()->second, 1) << "the abort arrives once";
  EXPECT_EQ(seen["handledError"].size(), tracked.size()) << "no other handled error arrives";
  for (const auto& id : tracked) EXPECT_EQ(seen["handledError"][id], 1) << "handled error " << id;
}

}  // namespace

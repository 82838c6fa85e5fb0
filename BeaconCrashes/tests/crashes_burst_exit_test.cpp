// A program's last burst of logs: it tracks events and handled errors and ends at once, with
// exit(0) and no flush of its own (the channels' queue still saves while static objects go), or
// with an abort() a moment later. The exit never faults and leaves no crash report; after the
// abort every log arrives, and only once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "BeaconCrashes/tests/crashes_child_support.h"
#include "BeaconCrashes/tests/crashes_collector_support.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/testing/temp_folder.h"

namespace {

using platform::testing::LoopbackHttpServer;

// The program logs through a handler of its own, as an application that collects the telemetry's
// messages does: the handler is the logger's state that the queue's saves reach at exit.
const std::map<std::string, std::string> kOwnLogHandler = {{"CRASHES_CHILD_LOG_HANDLER", "1"}};

TEST(CrashesBurstExit, ExitRightAfterABurstNeverFaultsAndLeavesNoCrashReport) {
  kx_test::TempFolder folder("kx-burst-exit");
  const int runs = stressRunsOr(200);
  for (int i = 0; i < runs; ++i) {
    // Each run is the next launch of the one before: it would find and report its crash.
    const CrashesChildRun run = runCrashesChild(folder.path(), "burst-exit", kOwnLogHandler);
    ASSERT_FALSE(run.timedOut) << "run " << i;
    ASSERT_TRUE(run.exitedWith(0)) << "run " << i << ": status " << run.status;
    ASSERT_EQ(run.values("asked").size(), 0u) << "run " << i << " found a crash report";
  }
  auto server = LoopbackHttpServer({.maxRequests = 4096, .lifetime = std::chrono::seconds(120)});
  server.start();
  const CrashesChildRun last = runCrashesChild(folder.path(), "drain", {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}});
  EXPECT_TRUE(last.exitedWith(0)) << "status " << last.status;
  EXPECT_EQ(last.values("asked").size(), 0u) << "the last launch found a crash report";
  EXPECT_EQ(arrivalsByType(server)["appleError"].size(), 0u) << "a crash reached the collector";
}

}  // namespace

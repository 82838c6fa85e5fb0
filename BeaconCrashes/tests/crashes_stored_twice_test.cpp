// A crash between the store's save of logs and the channel's report that they are stored: those
// logs are both in the store and in the crash-time buffer. The next launches deliver each of them
// once, from the store, and not a second time from the buffer, whatever kind of log it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BeaconCrashes/tests/crashes_child_support.h"
#include "BeaconCrashes/tests/crashes_collector_support.h"
#include "platform/testing/temp_folder.h"

namespace {

using platform::testing::LoopbackHttpServer;

// One kind of log the child tracks while the channels' queue is held, and aborts within the save.
struct StoredKind {
  const char* type;     // the logs' "type"
  const char* toldKey;  // how the child tells their ids
  std::map<std::string, std::string> environment;
};

// Handled errors, and events too: an event's stored copy is archived after the channel prepared
// it and is not equal field for field to the buffer's copy, yet it is the same event.
const StoredKind kStoredKinds[] = {
    {"handledError", "buffered", {}},
    {"event", "event", {{"CRASHES_CHILD_ANALYTICS", "1"}, {"CRASHES_CHILD_STORED_EVENTS", "1"}}},
};

TEST(CrashesStoredTwice, LogsStoredJustBeforeAnAbortArriveOnceAtTheNextLaunches) {
  for (const auto& kind : kStoredKinds) {
    SCOPED_TRACE(kind.type);
    kx_test::TempFolder folder("kx-crashes-stored");
    auto server = LoopbackHttpServer({.maxRequests = 256, .lifetime = std::chrono::seconds(120)});
    server.start();
    std::map<std::string, std::string> env = kind.environment;
    env["CRASHES_CHILD_LOG_URL"] = server.baseUrl();

    // The child aborts inside the save of its twenty logs, once the channel has reported the first
    // one stored: the other nineteen are in the store and in the crash-time buffer.
    const CrashesChildRun crashed = runCrashesChild(folder.path(), "abort-at-store", env);
    ASSERT_FALSE(crashed.timedOut);
    ASSERT_TRUE(crashed.diedBy(SIGABRT)) << "status " << crashed.status;
    const auto tracked = crashed.values(kind.toldKey);
    ASSERT_EQ(tracked.size(), 20u);

    const CrashesChildRun next = runCrashesChild(folder.path(), "report", env);
    ASSERT_FALSE(next.timedOut);
    EXPECT_TRUE(next.exitedWith(0)) << "the crash log was never sent";
    // One more launch sends whatever the last one left.
    const CrashesChildRun last = runCrashesChild(folder.path(), "drain", env);
    EXPECT_TRUE(last.exitedWith(0)) << "status " << last.status;

    auto seen = arrivalsByType(server);
    ASSERT_EQ(seen["appleError"].size(), 1u) << "the abort arrives";
    EXPECT_EQ(seen["appleError"].begin()->second, 1) << "the abort arrives once";
    EXPECT_EQ(seen[kind.type].size(), tracked.size()) << "no other log of the kind arrives";
    for (const auto& id : tracked) EXPECT_EQ(seen[kind.type][id], 1) << kind.type << " " << id;
  }
}

// The race as a program meets it: forty events and twenty handled errors in a burst, then an
// abort 0 to 40 ms later, at whatever point the channels' queue has reached by then. Every log
// the burst tracked arrives, once.
TEST(CrashesStoredTwice, ABurstThenAnAbortDeliversEveryLogOnce) {
  auto server = LoopbackHttpServer({.maxRequests = 8192, .lifetime = std::chrono::seconds(1800)});
  server.start();
  const int runs = stressRunsOr(kx_test::repetitions(8, 20));
  constexpr int kAtOnce = 4;
  struct Run {
    std::vector<std::string> events, errors;
    std::string failure;
  };
  std::vector<Run> results(static_cast<std::size_t>(runs));
  std::vector<std::unique_ptr<kx_test::TempFolder>> folders;
  for (int i = 0; i < runs; ++i) folders.push_back(std::make_unique<kx_test::TempFolder>("kx-burst-abort"));
  const auto runOne = [&](int i) {
    Run& result = results[static_cast<std::size_t>(i)];
    const auto& folder = folders[static_cast<std::size_t>(i)]->path();
    std::map<std::string, std::string> env = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                              {"CRASHES_CHILD_ANALYTICS", "1"}};
    // The delays spread over the 40 ms, so every stage of the save is met.
    env["CRASHES_CHILD_ABORT_AFTER_US"] = std::to_string(40000L * i / std::max(1, runs - 1));
    const CrashesChildRun crashed = runCrashesChild(folder, "burst-abort", env);
    if (!crashed.diedBy(SIGABRT))
      result.failure = "the burst did not end by its abort: " + std::to_string(crashed.status);
    result.events = crashed.values("event");
    result.errors = crashed.values("buffered");
    const CrashesChildRun next = runCrashesChild(folder, "report", env);
    if (!next.exitedWith(0)) result.failure += " the crash log was never sent;";
    const CrashesChildRun last = runCrashesChild(folder, "drain", env);
    if (!last.exitedWith(0)) result.failure += " the last launch ended with " + std::to_string(last.status);
  };
  for (int first = 0; first < runs; first += kAtOnce) {
    std::vector<std::thread> batch;
    for (int i = first; i < std::min(runs, first + kAtOnce); ++i) batch.emplace_back(runOne, i);
    for (auto& t : batch) t.join();
  }

  auto seen = arrivalsByType(server);
  EXPECT_EQ(static_cast<int>(seen["appleError"].size()), runs) << "every abort arrives";
  std::size_t events = 0, errors = 0;
  for (int i = 0; i < runs; ++i) {
    const Run& run = results[static_cast<std::size_t>(i)];
    SCOPED_TRACE(::testing::Message() << "run " << i);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.events.size(), 40u);
    EXPECT_EQ(run.errors.size(), 20u);
    for (const auto& id : run.events) EXPECT_EQ(seen["event"][id], 1) << "event " << id;
    for (const auto& id : run.errors) EXPECT_EQ(seen["handledError"][id], 1) << "handled error " << id;
    events += run.events.size();
    errors += run.errors.size();
  }
  EXPECT_EQ(seen["event"].size(), events) << "no other event arrives";
  EXPECT_EQ(seen["handledError"].size(), errors) << "no other handled error arrives";
}

}  // namespace

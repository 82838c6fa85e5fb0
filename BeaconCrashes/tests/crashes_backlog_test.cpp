// A backlog of crash reports (a crash at every launch, an offline machine, a data folder that was
// read-only for a while), run as real children against a loopback collector: one launch sends
// every crash once, reading each crash log back from the store about once however many wait, and
// the program's own telemetry keeps flowing while the launch works on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BeaconCrashes/tests/crashes_child_support.h"
#include "BeaconCrashes/tests/crashes_collector_support.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using platform::testing::LoopbackHttpServer;

// `count` distinct small reports waiting in the crash service's folder, as earlier launches leave
// them (one copy per report, named by the second it was taken over).
void layOutReports(const fs::path& folder, int count) {
  const fs::path crashes = layOutCrashesFolder(folder);
  CrashReportFixture fixture;
  for (int i = 0; i < count; ++i) {
    fixture.uuid[14] = static_cast<std::uint8_t>(i >> 8);
    fixture.uuid[15] = static_cast<std::uint8_t>(i & 0xFF);
    const auto bytes = fixture.bytes();
    std::ofstream(crashes / std::to_string(1000 + i), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

long toldNumber(const CrashesChildRun& run, const std::string& key) {
  const auto values = run.values(key);
  return values.empty() ? -1 : std::stol(values.front());
}

}  // namespace

// Every waiting report's crash arrives once, and the launch reads each crash log back from the
// store a bounded number of times, not once per other crash log stored: the work grows with the
// count of reports, not with its square. A hundred reports in the suite, a thousand under stress.
TEST(CrashesBacklog, EveryWaitingCrashIsSentOnceAndEachCrashLogIsReadBackAboutOnce) {
  const int reports = kx_test::repetitions(100, 1000);
  kx_test::TempFolder folder("kx-crash-backlog");
  LoopbackHttpServer server({.maxRequests = reports + 256, .lifetime = std::chrono::seconds(600)});
  server.start();
  layOutReports(folder.path(), reports);
  const std::map<std::string, std::string> env = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                                  {"CRASHES_CHILD_EXPECT_SENT", std::to_string(reports)},
                                                  {"CRASHES_CHILD_PASS_WAIT_S", "300"},
                                                  {"CRASHES_CHILD_COUNT_DECODES", "1"}};
  const auto began = std::chrono::steady_clock::now();
  const CrashesChildRun run = runCrashesChild(folder.path(), "drain", env, 400);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::fprintf(stderr, "%d waiting reports: the launch sent them and ended in %.1f s\n", reports, seconds);
  ASSERT_FALSE(run.timedOut);
  EXPECT_TRUE(run.exitedWith(0)) << "status " << run.status;
  EXPECT_EQ(toldNumber(run, "crash logs sent"), reports);

  auto arrivals = arrivalsByType(server);
  EXPECT_EQ(static_cast<int>(arrivals["appleError"].size()), reports) << "every crash arrives";
  for (const auto& [id, count] : arrivals["appleError"]) EXPECT_EQ(count, 1) << "crash log " << id;
  // Each crash log is read back about twice: once as the service looks whether it is stored
  // already (it reads each row once), once to be sent; a few more (a batch loaded again) are fine.
  // Reading every stored crash log again for each new one makes it grow with the square.
  const long decoded = toldNumber(run, "crash logs decoded");
  ASSERT_GE(decoded, 0);
  EXPECT_LE(decoded, 3L * reports) << "crash logs read back from the store for " << reports << " reports";
  EXPECT_TRUE(crashesFolder(folder.path()).empty() || fs::is_empty(crashesFolder(folder.path())))
      << "every report's copy is gone once its log is stored";
}

// While the launch works on its reports (held as it asks the delegate for the attachments of one),
// an event the program tracks is stored and sent at its channel's usual pace: the collector takes
// it while the pass is still held. Afterwards every crash arrives once.
TEST(CrashesBacklog, AnEventTrackedWhileThePassWorksArrivesBeforeThePassEnds) {
  constexpr int kReports = 5;
  kx_test::TempFolder folder("kx-crash-backlog-event");
  LoopbackHttpServer server(kCrashesCollector);
  server.start();
  layOutReports(folder.path(), kReports);
  const std::map<std::string, std::string> env = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                                  {"CRASHES_CHILD_ANALYTICS", "1"},
                                                  {"CRASHES_CHILD_HOLD_ATTACHMENTS", "2"},
                                                  {"CRASHES_CHILD_EXPECT_SENT", std::to_string(kReports)}};
  const CrashesChildRun run = runCrashesChild(folder.path(), "drain", env, 120);
  ASSERT_FALSE(run.timedOut);
  EXPECT_TRUE(run.exitedWith(0)) << "status " << run.status;
  EXPECT_EQ(std::count(run.told.begin(), run.told.end(), "the event arrived while the pass is held"), 1)
      << "the event waited for the pass";

  auto arrivals = arrivalsByType(server);
  const auto events = run.values("event");
  ASSERT_EQ(events.size(), 1u) << "one event tracked: " << ::testing::PrintToString(run.told);
  EXPECT_EQ(arrivals["event"][events.front()], 1) << "the event arrives once";
  EXPECT_EQ(static_cast<int>(arrivals["appleError"].size()), kReports) << "every crash arrives";
  for (const auto& [id, count] : arrivals["appleError"]) EXPECT_EQ(count, 1) << "crash log " << id;
}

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
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Beacon/Internals/Context/BCDeviceTracker.h"
#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconCrashes/BCCrashes.h"
#include "BeaconCrashes/Internals/Util/BCCrashReportFiles.h"
#include "BeaconCrashes/Internals/Util/BCErrorLogFormatter.h"
#include "BeaconCrashes/tests/crashes_child_support.h"
#include "BeaconCrashes/tests/crashes_collector_support.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using platform::testing::LoopbackHttpServer;

// The i-th of a backlog's distinct small reports.
std::vector<std::uint8_t> reportBytes(int i) {
  CrashReportFixture fixture;
  fixture.uuid[14] = static_cast<std::uint8_t>(i >> 8);
  fixture.uuid[15] = static_cast<std::uint8_t>(i & 0xFF);
  return fixture.bytes();
}

// `count` reports waiting in the crash service's folder, as earlier launches leave them (one copy
// per report, named by the second it was taken over).
void layOutReports(const fs::path& folder, int count) {
  const fs::path crashes = layOutCrashesFolder(folder);
  for (int i = 0; i < count; ++i) {
    const auto bytes = reportBytes(i);
    std::ofstream(crashes / std::to_string(1000 + i), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

// The crash logs of every other report in the child's store, as a launch leaves them that stored
// them and was killed before it deleted their reports; how many.
int storeCrashLogsOfEveryOtherReport(const fs::path& folder, int count) {
  kx_test::ScopedEnvironment environment;
  environment.set("XDG_DATA_HOME", (folder / "data").c_str());
  BCUtility::resetBeaconDirectoryForTesting();
  int stored = 0;
  {
    BCLogDBStorage store;
    for (int i = 0; i < count; i += 2) {
      auto decoded = BCCrashReportFiles::decode(reportBytes(i));
      if (!decoded) continue;
      auto log = BCErrorLogFormatter::errorLogFromCrashReport(*decoded->report);
      if (!log) continue;
      log->setDevice(BCDeviceTracker::sharedInstance()->device());
      stored += store.saveLog(log, BCCrashes::kServiceName, 2) ? 1 : 0;
    }
  }
  BCUtility::resetBeaconDirectoryForTesting();
  return stored;
}

// The size of the child's log store (the file): the program may not set a smaller one.
std::uintmax_t storeBytes(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder / "data"))
    if (entry.path().filename() == "Logs.sqlite") bytes = fs::file_size(entry.path());
  return bytes;
}

long toldNumber(const CrashesChildRun& run, const std::string& key) {
  const auto values = run.values(key);
  return values.empty() ? -1 : std::stol(values.front());
}

}  // namespace

// Every waiting report's crash arrives once, half of them with their crash logs in the store
// already, and the launch reads each crash log back from the store a few times at most, not once
// per other crash log stored: the work grows with the count of reports, not with its square. The
// backlog is larger than a desktop session's descriptors (a soft limit of 1024) and than the store
// (set to a quarter of the backlog's crash logs): the launch holds descriptors for a few reports
// at a time, and feeds the store no faster than the channel sends, so none is left waiting and
// none is dropped from the store. 1,100 reports in the suite, 2,000 under stress.
TEST(CrashesBacklog, EveryWaitingCrashIsSentOnceReadingEachCrashLogBackAFewTimesAtMost) {
  const int reports = kx_test::repetitions(1100, 2000);
  kx_test::TempFolder folder("kx-crash-backlog");
  // A collector slower than the store (each answer 60 ms late): a launch that stores crash logs as
  // fast as it can fills the store faster than the channel sends.
  auto slowly = platform::testing::ScriptedReply::status_(200);
  slowly.delay = std::chrono::milliseconds(60);
  LoopbackHttpServer server(
      {.maxRequests = reports + 256, .lifetime = std::chrono::seconds(600), .defaultReply = slowly});
  server.start();
  layOutReports(folder.path(), reports);
  ASSERT_EQ(storeCrashLogsOfEveryOtherReport(folder.path(), reports), reports / 2);
  const std::map<std::string, std::string> env = {
      {"CRASHES_CHILD_LOG_URL", server.baseUrl()},
      {"CRASHES_CHILD_EXPECT_SENT", std::to_string(reports)},
      {"CRASHES_CHILD_PASS_WAIT_S", "300"},
      {"CRASHES_CHILD_COUNT_DECODES", "1"},
      {"CRASHES_CHILD_FD_LIMIT", "1024"},
      {"CRASHES_CHILD_STORE_BYTES", std::to_string(storeBytes(folder.path()) * 5 / 4)}};
  const auto began = std::chrono::steady_clock::now();
  const CrashesChildRun run = runCrashesChild(folder.path(), "drain", env, 400);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_FALSE(run.timedOut);
  EXPECT_TRUE(run.exitedWith(0)) << "status " << run.status;
  EXPECT_EQ(toldNumber(run, "crash logs sent"), reports);

  auto arrivals = arrivalsByType(server);
  EXPECT_EQ(static_cast<int>(arrivals["appleError"].size()), reports) << "every crash arrives";
  for (const auto& [id, count] : arrivals["appleError"]) EXPECT_EQ(count, 1) << "crash log " << id;
  // Each crash log is read back once as the service looks whether it is stored already (it reads
  // each row once), and once or twice to be sent (a batch's load reads one row beyond the batch to
  // tell whether more wait). Reading every stored crash log again for each report makes it grow
  // with the square.
  const long decoded = toldNumber(run, "crash logs decoded");
  std::fprintf(stderr, "%d waiting reports: the launch sent them and ended in %.1f s, reading %ld crash logs back\n",
               reports, seconds, decoded);
  ASSERT_GE(decoded, 0);
  EXPECT_LE(decoded, 4L * reports) << "crash logs read back from the store for " << reports << " reports";
  EXPECT_TRUE(crashesFolder(folder.path()).empty() || fs::is_empty(crashesFolder(folder.path())))
      << "every report's copy is gone once its log is stored";
  std::ifstream errorsFile(folder.path() / "stderr-drain");
  const std::string errors((std::istreambuf_iterator<char>(errorsFile)), std::istreambuf_iterator<char>());
  EXPECT_EQ(errors.find("Couldn't mark crash report"), std::string::npos) << "no report waits for descriptors";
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

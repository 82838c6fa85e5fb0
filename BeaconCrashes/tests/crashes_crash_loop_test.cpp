// Crashes a user meets around start and exit, run as real children against a loopback collector
// that counts each log id: a crash loop at start, a take-over that died, a fault while exit()
// runs, and an engine folder that cannot be written. Each crash arrives, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BeaconCrashes/tests/crashes_child_support.h"
#include "BeaconCrashes/tests/crashes_collector_support.h"
#include "platform/testing/temp_folder.h"

namespace {

using platform::testing::LoopbackHttpServer;

TEST(CrashesCrashLoop, EveryCrashOfALoopAtStartArrivesOnce) {
  kx_test::TempFolder folder("kx-crash-loop");
  LoopbackHttpServer server(kCrashesCollector);
  server.start();
  const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
  constexpr int kCrashingLaunches = 4;
  std::vector<long> crashed;
  for (int i = 0; i < kCrashingLaunches; ++i) {
    const CrashesChildRun run = runCrashesChild(folder.path(), "crash-at-start", url);
    ASSERT_FALSE(run.timedOut);
    ASSERT_TRUE(run.diedBy(SIGSEGV)) << "launch " << i << " status " << run.status;
    crashed.push_back(toldPid(run));
  }
  for (int i = 0; i < 2; ++i) {
    const CrashesChildRun run = runCrashesChild(folder.path(), "drain", url);
    EXPECT_TRUE(run.exitedWith(0)) << "status " << run.status;
  }
  expectEachCrashOnce(server, crashed);
}

// A launch that died while taking the engine's report over leaves the marker of that work behind;
// the report itself is whole, and is sent, not moved aside.
TEST(CrashesCrashLoop, AReportLeftBesideTheTakeOverMarkerIsSentWhenItDecodes) {
  kx_test::TempFolder folder("kx-crash-marker");
  LoopbackHttpServer server(kCrashesCollector);
  server.start();
  const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
  const CrashesChildRun run = runCrashesChild(folder.path(), "segv", url);
  ASSERT_TRUE(run.diedBy(SIGSEGV)) << "status " << run.status;
  const auto crashes = crashesFolder(folder.path());
  ASSERT_FALSE(crashes.empty());
  std::ofstream(crashes / "BCCrashes.analyzer").flush();

  const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url);
  EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
  expectEachCrashOnce(server, {toldPid(run)});
  for (const auto& entry : std::filesystem::directory_iterator(crashes))
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
}

// A worker faults while the main thread is inside exit(), early (while the telemetry's static
// objects are destroyed) or late (after them): each fault leaves a whole report, sent at the next
// launch. With the exception server and with plain signal handlers.
TEST(CrashesExit, AFaultWhileExitRunsLeavesAReportThatArrives) {
  struct Case {
    const char* handler;
    const char* delayMicroseconds;
  };
  const Case cases[] = {{"mach", "0"},    {"mach", "300"},    {"mach", "3000"},    {"mach", "30000"},
                        {"signals", "0"}, {"signals", "300"}, {"signals", "3000"}, {"signals", "30000"}};
  int faulted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.handler) + ", fault " + c.delayMicroseconds + " us into exit()");
    kx_test::TempFolder folder("kx-crash-exit");
    LoopbackHttpServer server(kCrashesCollector);
    server.start();
    std::map<std::string, std::string> env = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                              {"CRASHES_CHILD_FAULT_DELAY_US", c.delayMicroseconds}};
    if (std::string(c.handler) == "signals") env["CRASHES_CHILD_SIGNALS"] = "1";
    const CrashesChildRun run = runCrashesChild(folder.path(), "fault-in-exit", env);
    ASSERT_FALSE(run.timedOut);
    // Once the worker faulted, the fault ends the process (exit() must not end it under the
    // report), and the report is owed.
    std::vector<long> crashed;
    if (!run.values("pid").empty() && std::count(run.told.begin(), run.told.end(), "faulting") == 1) {
      ++faulted;
      crashed.push_back(toldPid(run));
      EXPECT_TRUE(run.diedBy(SIGSEGV)) << "status " << run.status;
    }
    const CrashesChildRun next = runCrashesChild(folder.path(), "drain", env);
    EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
    expectEachCrashOnce(server, crashed);
    const auto crashes = crashesFolder(folder.path());
    for (const auto& entry : std::filesystem::directory_iterator(crashes))
      EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos)
          << "a broken report: " << entry.path();
  }
  EXPECT_EQ(faulted, static_cast<int>(std::size(cases))) << "the worker faults in every run";
}

// The engine's folder (under the caches) read-only for three launches: its report cannot be
// removed once sent, and is not sent again.
TEST(CrashesReadOnlyCache, ACrashWhoseReportCannotBeRemovedIsSentOnce) {
  kx_test::TempFolder folder("kx-crash-readonly");
  LoopbackHttpServer server(kCrashesCollector);
  server.start();
  const std::map<std::string, std::string> url = {
      {"CRASHES_CHILD_LOG_URL", server.baseUrl()}, {"CRASHES_CHILD_VERBOSE", "1"}, {"KESTRIX_LOG_LEVEL", "debug"}};
  const CrashesChildRun crashed = runCrashesChild(folder.path(), "segv", url);
  ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;

  std::vector<std::string> sent;
  for (int launch = 2; launch <= 5; ++launch) {
    const bool readOnly = launch <= 4;
    const CrashesChildRun run =
        runCrashesChild(folder.path(), "drain", url, 60,
                        readOnly ? std::vector{folder.path() / "cache"} : std::vector<std::filesystem::path>{});
    if (run.couldNotMount()) GTEST_SKIP() << "needs privilege: a read-only bind mount in a mount namespace";
    EXPECT_TRUE(run.exitedWith(0)) << "launch " << launch << " status " << run.status;
    for (const auto& id : run.values("sent")) sent.push_back(id);
    std::ifstream err(folder.path() / "stderr-drain");
    for (std::string line; std::getline(err, line);)
      EXPECT_EQ(line.find("BCCrashes.analyzer: No such file"), std::string::npos) << line;
  }
  expectEachCrashOnce(server, {toldPid(crashed)});
  EXPECT_EQ(sent.size(), 1u) << "the delegate hears of one sent crash";
}

}  // namespace

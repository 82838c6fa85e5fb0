// Crashes a user meets around start and exit, run as real children against a loopback collector
// that counts each log id: a crash loop at start, a take-over that died, a fault while exit()
// runs, and an engine folder that cannot be written. Each crash arrives, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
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

// As a program meets it: the worker faults 0 to 30 ms into exit(), and exit() goes on into a
// library's destructor (after the program's own last wait for a crash in progress), which lets it
// go on the moment the report is begun, as a library that takes its time to close would. Whatever
// exit() does meanwhile, the process ends by the fault's signal and its report arrives once. With
// the exception server and with plain signal handlers by turns; KX_STRESS_RUNS asks for more runs.
TEST(CrashesExit, AFaultWhileALibraryClosesEndsTheProcessByTheSignalAndArrivesOnce) {
  LoopbackHttpServer server({.maxRequests = 4096, .lifetime = std::chrono::seconds(1800)});
  server.start();
  const int runs = stressRunsOr(kx_test::repetitions(6, 12));
  constexpr int kAtOnce = 4;
  struct Run {
    long pid = -1;
    std::string failure;
  };
  std::vector<Run> results(static_cast<std::size_t>(runs));
  std::vector<std::unique_ptr<kx_test::TempFolder>> folders;
  for (int i = 0; i < runs; ++i) folders.push_back(std::make_unique<kx_test::TempFolder>("kx-crash-exit-library"));
  const auto runOne = [&](int i) {
    Run& result = results[static_cast<std::size_t>(i)];
    const auto& folder = folders[static_cast<std::size_t>(i)]->path();
    std::map<std::string, std::string> env = {
        {"CRASHES_CHILD_LOG_URL", server.baseUrl()},
        {"CRASHES_CHILD_HOLD_IN_LIBRARY", "1"},
        {"CRASHES_CHILD_FAULT_DELAY_US", std::to_string(30000L * i / std::max(1, runs - 1))}};
    if (i % 2 == 1) env["CRASHES_CHILD_SIGNALS"] = "1";
    const CrashesChildRun crashed = runCrashesChild(folder, "fault-in-exit", env);
    if (crashed.timedOut) result.failure += " timed out;";
    if (std::count(crashed.told.begin(), crashed.told.end(), "faulting") != 1)
      result.failure += " the worker did not fault;";
    if (!crashed.diedBy(SIGSEGV)) result.failure += " ended with status " + std::to_string(crashed.status) + ";";
    result.pid = toldPid(crashed);
    const CrashesChildRun next = runCrashesChild(folder, "drain", env);
    if (!next.exitedWith(0)) result.failure += " the next launch ended with " + std::to_string(next.status) + ";";
    for (const auto& entry : std::filesystem::directory_iterator(crashesFolder(folder)))
      if (entry.path().filename().string().find(".corrupt-") != std::string::npos)
        result.failure += " a broken report: " + entry.path().string() + ";";
  };
  runInBatches(runs, kAtOnce, runOne);
  std::vector<long> crashed;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    const Run& run = results[static_cast<std::size_t>(i)];
    EXPECT_EQ(run.failure, "") << "run " << i << (i % 2 == 1 ? " (signals)" : " (exception server)");
    if (!run.failure.empty()) ++failed;
    if (run.pid > 0) crashed.push_back(run.pid);
  }
  EXPECT_EQ(failed, 0) << "of " << runs << " runs";
  EXPECT_EQ(static_cast<int>(crashed.size()), runs) << "every run told its process id";
  expectEachCrashOnce(server, crashed);
}

// A recursion without end while exit() runs, in an exit handler and in a library's destructor (run
// after the program's own static objects and thread-local objects are gone): the alternate signal
// stack is still there, so the overflow is reported like any other, sent once at the next launch,
// and the process ends by the signal.
TEST(CrashesExit, AStackOverflowWhileExitRunsIsReportedOnce) {
  struct Case {
    const char* where;
    const char* handler;
  };
  for (const Case& c : {Case{"atexit", "mach"}, Case{"library", "signals"}}) {
    SCOPED_TRACE(std::string("overflow in ") + c.where + ", " + c.handler);
    kx_test::TempFolder folder("kx-crash-exit-overflow");
    LoopbackHttpServer server(kCrashesCollector);
    server.start();
    std::map<std::string, std::string> env = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                              {"CRASHES_CHILD_OVERFLOW_IN", c.where}};
    if (std::string(c.handler) == "signals") env["CRASHES_CHILD_SIGNALS"] = "1";
    const CrashesChildRun run = runCrashesChild(folder.path(), "overflow-in-exit", env);
    ASSERT_FALSE(run.timedOut);
    EXPECT_TRUE(run.diedBy(SIGSEGV)) << "status " << run.status;
    const CrashesChildRun next = runCrashesChild(folder.path(), "drain", env);
    EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
    expectEachCrashOnce(server, {toldPid(run)});
  }
}

// A worker faults while exit() is inside a library's destructor, past the program's own last wait
// for a crash in progress, and that library has blocked every signal, so the crash handler cannot
// stop the main thread: exit() goes on to its very end while the report is written. There it waits
// for the report, and the process ends by the fault's signal, its report whole and sent once.
TEST(CrashesExit, ExitWaitsAtItsVeryEndForAReportBegunDuringALibrarysDestructor) {
  for (const char* handler : {"mach", "signals"}) {
    SCOPED_TRACE(handler);
    kx_test::TempFolder folder("kx-crash-exit-end");
    LoopbackHttpServer server(kCrashesCollector);
    server.start();
    std::map<std::string, std::string> env = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                              {"CRASHES_CHILD_HOLD_IN_LIBRARY", "unstoppable"}};
    if (std::string(handler) == "signals") env["CRASHES_CHILD_SIGNALS"] = "1";
    const CrashesChildRun run = runCrashesChild(folder.path(), "fault-in-exit", env);
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(std::count(run.told.begin(), run.told.end(), "faulting"), 1) << "the worker faults";
    EXPECT_TRUE(run.diedBy(SIGSEGV)) << "status " << run.status;
    const CrashesChildRun next = runCrashesChild(folder.path(), "drain", env);
    EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
    expectEachCrashOnce(server, {toldPid(run)});
    for (const auto& entry : std::filesystem::directory_iterator(crashesFolder(folder.path())))
      EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos)
          << "a broken report: " << entry.path();
  }
}

// Threads that use the shared ticket cache and crash service while the main thread calls exit():
// what they reach is never destroyed, so the exit ends cleanly (under the address sanitizer a use
// after destruction ends it with the sanitizer's report and status 1).
TEST(CrashesExit, ThreadsUsingTheSharedTicketCacheAndServiceWhileExitRunsDoNotFault) {
  const int runs = stressRunsOr(kx_test::repetitions(6, 20));
  for (int i = 0; i < runs; ++i) {
    // A first launch each time: the service then makes its folders and files as the threads start.
    kx_test::TempFolder folder("kx-exit-in-use");
    const CrashesChildRun run = runCrashesChild(folder.path(), "exit-while-in-use");
    ASSERT_FALSE(run.timedOut) << "run " << i;
    ASSERT_EQ(run.values("pid").size(), 1u) << "run " << i << ": the threads never ran";
    std::ifstream err(folder.path() / "stderr-exit-while-in-use");
    const std::string errors((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(run.exitedWith(0)) << "run " << i << ": status " << run.status << "\n" << errors;
  }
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

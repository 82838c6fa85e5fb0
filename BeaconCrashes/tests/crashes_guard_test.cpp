// The guard over a report's whole processing, and the rules on how often a report is tried, run as
// real children against a loopback collector: a report whose conversion ends the process is kept
// aside by the third launch, which runs on normally; a report the engine's folder will not let be
// read is kept aside at the third launch in a row that could not read it, not before, not after;
// a thousand reports that do not decode are all kept aside, none deleted, while the launch's own
// work goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "BeaconCrashes/tests/crashes_child_support.h"
#include "BeaconCrashes/tests/crashes_collector_support.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"
#include "platform/build_info.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using platform::testing::LoopbackHttpServer;

std::vector<fs::path> entriesWith(const fs::path& folder, const std::string& text) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().find(text) != std::string::npos) found.push_back(entry.path());
  return found;
}

std::string textOf(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int linesWith(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace

// A report whose conversion into a crash log ends the process (a fault of the code there, or the
// system ending a process whose memory ran out): the first two launches die on it, the third keeps
// it aside unread and runs normally, sending the crashes the two faults left.
TEST(CrashesGuard, AReportWhoseConversionEndsTheProcessIsKeptAsideByTheThirdLaunch) {
  struct Case {
    const char* name;
    const char* endBy;
    int signal;
  };
  const Case cases[] = {{"abort()", "abort", SIGABRT}, {"SIGKILL", "kill", SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx_test::TempFolder folder("kx-crash-guard");
    LoopbackHttpServer server(kCrashesCollector);
    server.start();
    const fs::path crashes = layOutCrashesFolder(folder.path());
    CrashReportFixture fixture;
    const auto bytes = fixture.bytes();
    std::ofstream(crashes / "100", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Every launch meets the same fault: the code that ends the process is there to stay.
    const std::map<std::string, std::string> env = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                                    {"CRASHES_CHILD_END_AT", "Converting crash report 100."},
                                                    {"CRASHES_CHILD_END_BY", c.endBy}};
    std::vector<long> faults;
    for (int launch = 1; launch <= 2; ++launch) {
      const CrashesChildRun run = runCrashesChild(folder.path(), "drain", env, 30);
      ASSERT_FALSE(run.timedOut) << "launch " << launch;
      ASSERT_TRUE(run.diedBy(c.signal)) << "launch " << launch << " status " << run.status;
      EXPECT_TRUE(fs::exists(crashes / "100")) << "launch " << launch << " keeps the report for the next";
      if (c.signal == SIGABRT) faults.push_back(toldPid(run));
    }
    const CrashesChildRun third = runCrashesChild(folder.path(), "drain", env, 30);
    ASSERT_FALSE(third.timedOut);
    EXPECT_TRUE(third.exitedWith(0)) << "status " << third.status;
    EXPECT_EQ(std::count(third.told.begin(), third.told.end(), "ending"), 0) << "the report is not read again";
    EXPECT_FALSE(fs::exists(crashes / "100"));
    const auto kept = entriesWith(crashes, "100.corrupt-");
    ASSERT_EQ(kept.size(), 1u) << "kept aside, never deleted";
    EXPECT_EQ(fs::file_size(kept[0]), bytes.size());
    EXPECT_TRUE(entriesWith(crashes, ".analyzer").empty()) << "no marker stays";
    // The faults' own crashes arrive (an abort leaves a report; SIGKILL none), each once.
    expectEachCrashOnce(server, faults);
  }
}

// A report the launches cannot read (its open fails) waits for the next launch until the third in
// a row could not read it: that one keeps it aside, and no launch before it does.
TEST(CrashesGuard, AReportUnreadByThreeLaunchesInARowIsKeptAsideAtTheThird) {
  kx_test::TempFolder folder("kx-crash-unread");
  LoopbackHttpServer server(kCrashesCollector);
  server.start();
  const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
  const CrashesChildRun crashed = runCrashesChild(folder.path(), "segv", url);
  ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
  const auto queued = findFolder(folder.path() / "cache", "queued_reports");
  ASSERT_TRUE(queued);
  const fs::path engine = queued->parent_path();
  ASSERT_TRUE(fs::exists(engine / "live_report.pmcrash"));

  auto failing = url;
  // The engine's file only: the count of failed reads beside the copies stays readable.
  failing["CRASHES_CHILD_FAIL_OPEN"] = "/live_report.pmcrash:" + std::to_string(EIO);
  for (int launch = 1; launch <= 3; ++launch) {
    const CrashesChildRun run = runCrashesChild(folder.path(), "drain", failing);
    ASSERT_TRUE(run.exitedWith(0)) << "launch " << launch << " status " << run.status;
    const bool keptAside = !entriesWith(engine, "live_report.pmcrash.corrupt-").empty();
    EXPECT_EQ(keptAside, launch == 3) << "after " << launch << " launches that could not read it";
    EXPECT_EQ(fs::exists(engine / "live_report.pmcrash"), launch < 3) << "after " << launch << " launches";
  }
  EXPECT_TRUE(arrivalsByType(server)["appleError"].empty()) << "nothing could be read, nothing was sent";
}

// A thousand files at report names in the crash engine's folder that do not decode (left by a
// crash loop, or planted): the launch takes over a few itself and leaves the rest to the pass,
// whose work never holds the launch's own (a handled error tracked on the main thread while the
// pass is held at a report; the crash-time buffer takes it under the service's lock). Each is
// kept aside, none deleted.
TEST(CrashesGuard, AThousandReportsThatDoNotDecodeAreAllKeptAsideWithoutHoldingTheLaunch) {
  kx_test::TempFolder folder("kx-crash-thousand");
  LoopbackHttpServer server(kCrashesCollector);
  server.start();
  const fs::path crashes = layOutCrashesFolder(folder.path());
  const fs::path engine = folder.path() / "cache" / kPMCrashReporterDataDirectoryName / KX_BUNDLE_IDENTIFIER;
  fs::create_directories(engine / "queued_reports");
  constexpr int kReports = 1000;
  for (int i = 1; i <= kReports; ++i)
    std::ofstream(engine / ("report_" + std::to_string(i) + kPMCrashReporterReportExtension)) << "not a report " << i;
  const std::map<std::string, std::string> env = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                                  {"CRASHES_CHILD_HOLD_PASS", "1"},
                                                  {"CRASHES_CHILD_PASS_WAIT_S", "300"},
                                                  {"KESTRIX_LOG_LEVEL", "debug"}};
  const CrashesChildRun run = runCrashesChild(folder.path(), "drain", env, 400);
  ASSERT_FALSE(run.timedOut);
  EXPECT_TRUE(run.exitedWith(0)) << "status " << run.status;
  EXPECT_EQ(std::count(run.told.begin(), run.told.end(), "tracked while the pass is held"), 1)
      << "the launch waited for the reports";
  // The launch's path took over a few at most before the service was up.
  const std::string errors = textOf(folder.path() / "stderr-drain");
  const std::size_t enabled = errors.find("Crashes service has been enabled");
  ASSERT_NE(enabled, std::string::npos);
  EXPECT_LE(linesWith(errors.substr(0, enabled), "Taking over crash report"), 4);

  EXPECT_EQ(static_cast<int>(entriesWith(crashes, ".corrupt-").size()), kReports);
  EXPECT_EQ(entriesWith(engine, kPMCrashReporterReportExtension).size(), 0u) << "every report is taken over";
  int left = 0;
  for (const auto& entry : fs::directory_iterator(crashes))
    if (entry.path().filename().string().find(".corrupt-") == std::string::npos) ++left;
  EXPECT_EQ(left, 0) << "every report is kept aside, and no marker stays";
  EXPECT_EQ(linesWith(errors, "is deleted"), 0);
  EXPECT_EQ(linesWith(errors, "and not read again"), kReports);
  EXPECT_TRUE(arrivalsByType(server)["appleError"].empty());
}

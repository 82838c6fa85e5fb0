// What the crash folders hold after a launch: an empty file among the reports is moved aside once
// like any other junk, and a crash without a wrapper exception leaves no complaint about the
// wrapper exception file it never had.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Beacon/Internals/Util/BCLogger.h"
#include "BeaconCrashes/Internals/Util/BCCrashReportFiles.h"
#include "BeaconCrashes/Model/BCAppleErrorLog.h"
#include "BeaconCrashes/Model/BCWrapperException.h"
#include "BeaconCrashes/tests/crashes_test_support.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"

namespace fs = std::filesystem;

namespace {

class CrashesFolderTest : public CrashesServiceFixture {
 protected:
  void SetUp() override {
    CrashesServiceFixture::SetUp();
    // Every message, the debug ones included.
    BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
    BCLogger::setLogHandler([this](const BCLogMessageProvider& message, BCLogLevel, const std::string&, const char*,
                                   const char*, std::uint32_t) {
      std::lock_guard hold(logMutex_);
      lines_.push_back(message());
    });
  }
  void TearDown() override {
    BCLogger::resetForTesting();
    CrashesServiceFixture::TearDown();
  }
  fs::path crashesFolder() const { return telemetryDirectory() / "crashes"; }
  fs::path writeReport(const std::string& name) {
    CrashReportFixture fixture;
    const auto bytes = fixture.bytes();
    const fs::path path = crashesFolder() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  // One launch's pass over the crash folder.
  void process() {
    crashes->setCrashFiles(crashes->persistedCrashReports());
    crashes->processCrashReports();
  }
  std::vector<BCLogPtr> crashLogs() {
    std::vector<BCLogPtr> found;
    for (const auto& item : unit->items())
      if (item.log->type() == "appleError") found.push_back(item.log);
    return found;
  }
  // The channel reports every log stored.
  void completeAll() {
    for (const auto& item : unit->items()) crashes->channelDidCompleteEnqueueingLog(*unit, item.log, "id");
  }
  std::vector<fs::path> movedAside(const std::string& name) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(crashesFolder()))
      if (entry.path().filename().string().rfind(name + ".corrupt-", 0) == 0) found.push_back(entry.path());
    return found;
  }
  int linesWith(const std::string& text) {
    std::lock_guard hold(logMutex_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
  std::string allLines() {
    std::lock_guard hold(logMutex_);
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    return text;
  }

 private:
  std::mutex logMutex_;
  std::vector<std::string> lines_;
};

}  // namespace

TEST_F(CrashesFolderTest, AnEmptyFileIsMovedAsideOnceAndNotMetAgain) {
  std::ofstream(crashesFolder() / "400").flush();
  ASSERT_EQ(fs::file_size(crashesFolder() / "400"), 0u);
  writeReport("100");
  process();
  EXPECT_EQ(crashLogs().size(), 1u) << "the report beside it is sent";
  EXPECT_FALSE(fs::exists(fs::symlink_status(crashesFolder() / "400")));
  EXPECT_EQ(movedAside("400").size(), 1u) << "kept for whoever looks into it";
  EXPECT_EQ(linesWith("\"400\" in the crash reports is empty"), 1) << allLines();

  // The next launch meets nothing of it.
  completeAll();
  process();
  EXPECT_EQ(movedAside("400").size(), 1u);
  EXPECT_EQ(linesWith("\"400\""), 1) << allLines();
  EXPECT_TRUE(crashes->persistedCrashReports().empty());
}

TEST_F(CrashesFolderTest, ACrashWithoutAWrapperExceptionLogsNoFailedRemoval) {
  const fs::path report = writeReport("100");
  process();
  ASSERT_EQ(crashLogs().size(), 1u);
  completeAll();
  EXPECT_FALSE(fs::exists(report)) << "the report goes once its log is stored";
  EXPECT_EQ(linesWith("Couldn't remove item"), 0) << allLines();
}

// The removal itself still happens for a crash that has one.
TEST_F(CrashesFolderTest, ACrashWithAWrapperExceptionHasItRemovedOnceItsLogIsStored) {
  writeReport("100");
  process();
  const auto logs = crashLogs();
  ASSERT_EQ(logs.size(), 1u);
  const auto errorLog = std::dynamic_pointer_cast<BCAppleErrorLog>(logs[0]);
  ASSERT_TRUE(errorLog && errorLog->errorId);
  BCWrapperException wrapper;
  wrapper.processId = 42;
  BCWrapperExceptionManager::saveWrapperException(wrapper, *errorLog->errorId);
  const fs::path file = telemetryDirectory() / BCCrashesUtil::wrapperExceptionsDir() / *errorLog->errorId;
  ASSERT_TRUE(fs::exists(file));
  completeAll();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(linesWith("Couldn't remove item"), 0) << allLines();
}

// A report whose marker cannot be written (here no file may grow past 0 bytes, as a full disk or
// a quota refuses it) is not worked on unguarded: it stays as it is, neither read nor kept aside,
// and the launch that can mark it sends it.
TEST_F(CrashesFolderTest, AReportWhoseMarkerCannotBeWrittenWaitsForALaunchThatCan) {
  const fs::path report = writeReport("100");
  const fs::path marker = crashesFolder() / "100.analyzer";
  {
    // A write past the limit fails with EFBIG instead of ending the process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit none = before;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    process();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
  }
  EXPECT_TRUE(crashLogs().empty()) << "not worked on without its guard";
  EXPECT_TRUE(fs::exists(report));
  EXPECT_TRUE(movedAside("100").empty());
  EXPECT_EQ(linesWith("Couldn't mark crash report 100 as being processed"), 1) << allLines();
  EXPECT_FALSE(fs::exists(marker)) << "no empty marker is left to count a launch";

  fs::remove_all(marker);
  process();
  EXPECT_EQ(crashLogs().size(), 1u);
  completeAll();
  EXPECT_FALSE(fs::exists(report));
  EXPECT_FALSE(fs::exists(marker));
}

// While its log waits for the store the report is not held: a launch that ends then counts
// nothing against it (its marker is as an earlier launch left it), and the save ends the guard
// with the report. With no earlier launch ended on it, and with one.
TEST_F(CrashesFolderTest, TheReportIsNotHeldWhileItsLogWaitsForTheStore) {
  for (const int endedBefore : {0, 1}) {
    SCOPED_TRACE(std::to_string(endedBefore) + " launches ended on it before");
    const fs::path report = writeReport(std::to_string(100 + endedBefore));
    if (endedBefore > 0) {
      ASSERT_TRUE(BCCrashReportFiles::writeCount(BCCrashReportFiles::markerOf(report), endedBefore));
    }
    process();
    ASSERT_EQ(crashLogs().size(), 1u);
    EXPECT_EQ(BCCrashReportFiles::unfinishedDecodings(report), endedBefore) << "not held while the log waits";
    completeAll();
    EXPECT_FALSE(fs::exists(report));
    EXPECT_FALSE(fs::exists(BCCrashReportFiles::markerOf(report)));
    std::lock_guard hold(unit->mutex);
    unit->enqueued.clear();
  }
}

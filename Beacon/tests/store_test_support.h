#pragma once
// Shared by the log-store and upload tests: a small log record, and a fixture that points the
// telemetry directory at a fresh temporary folder and can record what the telemetry logs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "Beacon/testing/store_test_log.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

// Points $XDG_DATA_HOME at a fresh folder for the test; the folder goes with the fixture.
class BCTelemetryDirectoryFixture : public ::testing::Test {
 public:
  struct LoggedLine {
    BCLogLevel level;
    std::string text;
  };

 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.created()) << "cannot make a temporary folder";
    environment_.set("XDG_DATA_HOME", root_.path().c_str());
    BCUtility::resetBeaconDirectoryForTesting();
    BCStoreTestLog::registerClass();
    if (std::getenv("KX_TEST_VERBOSE")) BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  }
  void TearDown() override {
    BCLogger::resetForTesting();
    BCUtility::resetBeaconDirectoryForTesting();
  }
  std::filesystem::path storePath() const { return BCUtility::beaconDirectoryURL() / "Logs.sqlite"; }

  // From now on every message of `level` or above is recorded (and nothing printed).
  void recordLogs(BCLogLevel level = BCLogLevelVerbose) {
    BCLogger::setCurrentLogLevel(level);
    BCLogger::setLogHandler([this](const BCLogMessageProvider& message, BCLogLevel messageLevel, const std::string&,
                                   const char*, const char*, std::uint32_t) {
      if (messageLevel < BCLogger::currentLogLevel() || !message) return;
      std::lock_guard<std::mutex> lock(logMutex_);
      logged_.push_back({messageLevel, message()});
    });
  }
  std::vector<LoggedLine> takeLogged() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return std::exchange(logged_, {});
  }

  kx_test::TempFolder root_{"kx-store"};
  kx_test::ScopedEnvironment environment_;  // declared after the folder: restored before it goes

 private:
  std::mutex logMutex_;
  std::vector<LoggedLine> logged_;
};

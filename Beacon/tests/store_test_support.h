#pragma once
// Shared by the log-store and upload tests: a small log record, and a fixture that points the
// telemetry directory at a fresh temporary folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "Beacon/tests/store_test_log.h"

// Points $XDG_DATA_HOME at a fresh folder for the test and removes it afterwards.
class BCTelemetryDirectoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kx-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    BCUtility::resetBeaconDirectoryForTesting();
    BCStoreTestLog::registerClass();
    if (std::getenv("KX_TEST_VERBOSE")) BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    BCUtility::resetBeaconDirectoryForTesting();
  }
  std::filesystem::path storePath() const {
    return BCUtility::beaconDirectoryURL() / "Logs.sqlite";
  }
  std::filesystem::path root_;
};

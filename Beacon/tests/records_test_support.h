/*
 * Gives each test its own settings, secret store and log capture, all rooted in a temporary
 * folder. SetUp registers the model classes, installs the settings and secret store as
 * process-wide defaults, routes every log message into logged_, then resets the shared contexts.
 * TearDown resets the contexts again and sets each global hook back to null, so no test sees
 * another's state. Tests read the capture through logged, loggedCount and clearLog, all under
 * logMutex_, and drive time through the manual executor's clock.
 */
#pragma once
// Shared set-up for the telemetry record, context and encrypter tests: a private folder for the
// settings and the secret store, a manual executor (so "now" is the test's), the log messages
// captured, and every shared context dropped before and after.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Beacon/Internals/Context/BCAuthTokenContext.h"
#include "Beacon/Internals/Context/BCDeviceTracker.h"
#include "Beacon/Internals/Context/BCSessionContext.h"
#include "Beacon/Internals/Context/BCUserIdContext.h"
#include "Beacon/Internals/Model/BCModelClasses.h"
#include "Beacon/Internals/Util/BCEncrypter.h"
#include "Beacon/Internals/Util/BCKeychainUtil.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "platform/exec/manual_executor.h"
#include "platform/settings/settings.h"
#include "platform/testing/temp_folder.h"

namespace records_test {

// One captured log call: its level and the text its provider produced.
struct LoggedMessage {
  BCLogLevel level;
  std::string text;
};

// A fresh folder under the system's temporary folder, removed at the end.
class TemporaryFolder : public kx_test::TempFolder {
 public:
  TemporaryFolder() : kx_test::TempFolder("kx-records") {}
};

class TelemetryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    BCModelClasses::registerAll();
    // The settings live in a settings folder under the test's own temporary folder.
    settings_ = std::make_shared<platform::Settings>(folder_.path() / "settings",
                                                     platform::Settings::Options{std::chrono::milliseconds(0)});
    platform::Settings::setStandard(settings_);
    secrets_ = std::make_shared<platform::SecretStore>(folder_.path() / "data" / "secrets");
    BCKeychainUtil::setSecretStore(secrets_);
    // Takes logMutex_, as every reader of logged_ does. A message with an empty provider is stored
    // as empty text.
    BCLogger::setLogHandler([this](const BCLogMessageProvider& message, BCLogLevel level, const std::string&,
                                   const char*, const char*, std::uint32_t) {
      std::lock_guard<std::mutex> lock(logMutex_);
      logged_.push_back({level, message ? message() : std::string()});
    });
    // Reset here as well as in TearDown, so a context left behind by any earlier test in the
    // process cannot leak in.
    resetContexts();
  }

  void TearDown() override {
    resetContexts();
    // These hooks are not set in SetUp but may be set by a test; clearing them keeps them from
    // reaching the next test.
    BCEncrypter::setRandomSourceForTesting(nullptr);
    BCDeviceTracker::setHostInformation(nullptr);
    BCKeychainUtil::setSecretStore(nullptr);
    platform::Settings::setStandard(nullptr);
    BCLogger::resetForTesting();
  }

  static void resetContexts() {
    BCSessionContext::resetSharedInstance();
    BCUserIdContext::resetSharedInstance();
    BCAuthTokenContext::resetSharedInstance();
    BCDeviceTracker::resetSharedInstance();
  }

  // Whether a message containing the text was logged at the level.
  bool logged(BCLogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex_);
    for (const auto& message : logged_)
      if (message.level == level && message.text.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts matches at every level, by substring as in logged.
  int loggedCount(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex_);
    int count = 0;
    for (const auto& message : logged_)
      if (message.text.find(text) != std::string::npos) ++count;
    return count;
  }
  void clearLog() {
    std::lock_guard<std::mutex> lock(logMutex_);
    logged_.clear();
  }

  platform::Settings& settings() { return *settings_; }
  platform::ManualClock& clock() { return executor_.manualClock(); }
  // The manual clock's current time, cut to the resolution of platform::Date.
  platform::Date now() { return std::chrono::time_point_cast<platform::Date::duration>(clock().now()); }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Declared first, so it is built before SetUp uses its path and destroyed after all the other
  // members.
  TemporaryFolder folder_;
  platform::ManualExecutor executor_;
  std::shared_ptr<platform::Settings> settings_;
  std::shared_ptr<platform::SecretStore> secrets_;
  std::mutex logMutex_;
  std::vector<LoggedMessage> logged_;
};

}  // namespace records_test

#pragma once
// Fixture of the analytics tests: a manual executor (virtual time), a telemetry directory and a
// settings file of their own, the logger's messages captured, and helpers that start the
// telemetry with the analytics service and read back what reached the store.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Beacon/BCBeacon.h"
#include "Beacon/Internals/Context/BCSessionContext.h"
#include "Beacon/Internals/Context/BCUserIdContext.h"
#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/tests/store_test_support.h"
#include "BeaconAnalytics/BCAnalytics.h"
#include "BeaconAnalytics/Internals/Session/BCSessionTracker.h"
#include "BeaconAnalytics/Model/BCAnalyticsModelClasses.h"
#include "BeaconAnalytics/Model/BCStartSessionLog.h"
#include "platform/exec/manual_executor.h"
#include "platform/settings/settings.h"
#include "platform/data/json.h"

// Every message the telemetry logs, whatever the level.
class CapturedLog {
 public:
  struct Line {
    BCLogLevel level;
    std::string tag, text;
  };
  void install() {
    BCLogger::setLogHandler([this](const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                                   const char*, const char*, std::uint32_t) {
      if (!message) return;
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, tag, message()});
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // How many lines contain the text (at the level, when one is given).
  int count(const std::string& text, std::optional<BCLogLevel> level = std::nullopt) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.text.find(text) != std::string::npos && (!level || l.level == *level);
    }));
  }
  std::string dump() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += "[" + l.tag + "] " + l.text + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// What the channel units were handed, per unit, in order.
class EnqueueRecorder : public BCChannelDelegate {
 public:
  struct Entry {
    std::string groupId;
    BCLogPtr log;
    std::uint64_t flags;
  };
  void channelDidPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log, const std::string&,
                            std::uint64_t flags) override {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back({channel.configuration()->groupId(), log, flags});
  }
  std::vector<Entry> of(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Entry> found;
    for (const auto& e : entries)
      if (e.log->type() == type) found.push_back(e);
    return found;
  }
  std::mutex mutex;
  std::vector<Entry> entries;
};

class AnalyticsFixture : public BCTelemetryDirectoryFixture {
 protected:
  void SetUp() override {
    BCTelemetryDirectoryFixture::SetUp();
    settingsFile = root_.path() / "settings";
    platform::Settings::setStandard(std::make_shared<platform::Settings>(settingsFile));
    BCAnalyticsModelClasses::registerAll();
    resetShared();
    log.install();
  }
  void TearDown() override {
    resetShared();
    executor.runUntilIdle();
    BCLogger::resetForTesting();
    platform::Settings::setStandard(nullptr);
    BCTelemetryDirectoryFixture::TearDown();
  }
  void resetShared() {
    BCBeacon::resetSharedInstance();
    BCAnalytics::resetSharedInstance();
    BCSessionContext::resetSharedInstance();
    BCUserIdContext::resetSharedInstance();
    BCSessionTracker::setApplicationExtensionProbe(nullptr);
  }
  // Starts the telemetry with the analytics service (the secret may carry a target token).
  std::shared_ptr<BCAnalytics> start(const std::string& secret = "secret") {
    BCBeacon::start(secret, {BCAnalytics::serviceClass()});
    executor.runUntilIdle();
    recorder = std::make_shared<EnqueueRecorder>();
    BCBeacon::sharedInstance()->channelGroup()->addDelegate(recorder);
    return BCAnalytics::sharedInstance();
  }
  // The logs stored under the group id, oldest first.
  static std::vector<BCLogPtr> stored(const std::string& groupId) {
    std::vector<BCLogPtr> found;
    BCLogDBStorage store;
    store.loadLogsWithGroupId(groupId, 1000, {}, std::nullopt, std::nullopt,
                              [&](const std::vector<BCLogPtr>& logs, const auto&) { found = logs; });
    return found;
  }
  platform::Date now() { return std::chrono::time_point_cast<platform::Date::duration>(executor.clock().now()); }

  platform::ManualExecutor executor;
  std::filesystem::path settingsFile;
  CapturedLog log;
  std::shared_ptr<EnqueueRecorder> recorder;
};

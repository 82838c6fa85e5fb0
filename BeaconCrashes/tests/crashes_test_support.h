// What the crash service's tests share: a telemetry directory of their own, a channel unit that
// records what it is given, and a service that is not started (so no crash handler is ever
// installed in the test program).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Beacon/Internals/Channel/BCChannelProtocol.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconCrashes/BCCrashes.h"
#include "BeaconCrashes/Internals/Util/BCCrashesUtil.h"
#include "BeaconCrashes/Internals/Util/BCWrapperExceptionManager.h"
#include "platform/exec/manual_executor.h"
#include "platform/testing/temp_folder.h"

// Supplies the crash-service tests with a fixture and a channel unit that records what it
// receives. SetUp points XDG_DATA_HOME into a per-test temporary folder and clears the cached
// directories, the exception cache and the user-confirmation key. It then builds a BCCrashes and
// hands it a RecordingChannelUnit. Every log the service enqueues lands in that unit's vector
// under its mutex, and tests read the vector back through items(). TearDown clears the
// confirmation key again, drops the service, drains the manual executor and resets the
// directories.
class RecordingChannelUnit : public BCChannelUnitProtocol {
 public:
  struct Enqueued {
    BCLogPtr log;
    std::uint64_t flags;
  };
  // Appends the log and its flags in arrival order; the lock keeps this from racing with items().
  void enqueueItem(const BCLogPtr& item, std::uint64_t flags) override {
    std::lock_guard hold(mutex);
    enqueued.push_back({item, flags});
  }
  // Returns a copy taken under the lock, so a test can walk the result while more items may still
  // arrive.
  std::vector<Enqueued> items() {
    std::lock_guard hold(mutex);
    return enqueued;
  }
  // The remaining protocol methods do nothing and the two getters return null, so enqueueing is
  // the only thing this unit records.
  void setEnabled(bool, bool) override {}
  void addDelegate(const std::shared_ptr<BCChannelDelegate>&) override {}
  void removeDelegate(const std::shared_ptr<BCChannelDelegate>&) override {}
  void pauseWithIdentifyingObject(const BCIdentifyingObject&) override {}
  void resumeWithIdentifyingObject(const BCIdentifyingObject&) override {}
  void pauseSendingLogsWithToken(const std::string&) override {}
  void resumeSendingLogsWithToken(const std::string&) override {}
  void checkPendingLogs() override {}
  BCChannelUnitConfigurationPtr configuration() const override { return nullptr; }
  void setConfiguration(BCChannelUnitConfigurationPtr) override {}
  platform::QueuePtr logsDispatchQueue() const override { return nullptr; }
  void setLogsDispatchQueue(platform::QueuePtr) override {}

  std::mutex mutex;
  std::vector<Enqueued> enqueued;
};

class CrashesServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.created());
    ::setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
    // These resets run after setenv, so any directory they recompute lies under the per-test
    // folder.
    BCUtility::resetBeaconDirectoryForTesting();
    BCCrashesUtil::resetDirectory();
    BCWrapperExceptionManager::resetCacheForTesting();
    BCUserDefaults::shared().removeObjectForKey(BCCrashes::kUserConfirmationKey);
    crashes = std::make_shared<BCCrashes>();
    unit = std::make_shared<RecordingChannelUnit>();
    crashes->setChannelUnit(unit);
  }
  void TearDown() override {
    BCUserDefaults::shared().removeObjectForKey(BCCrashes::kUserConfirmationKey);
    // The service is released before the executor is drained and before the directories are reset.
    crashes.reset();
    executor.runUntilIdle();
    BCUtility::resetBeaconDirectoryForTesting();
    BCCrashesUtil::resetDirectory();
  }
  std::filesystem::path telemetryDirectory() const { return BCUtility::beaconDirectoryURL(); }

  platform::ManualExecutor executor;
  kx_test::TempFolder folder_{"kx-crashes"};
  std::shared_ptr<BCCrashes> crashes;
  std::shared_ptr<RecordingChannelUnit> unit;
};

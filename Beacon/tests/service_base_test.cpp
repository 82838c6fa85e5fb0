// The service base: its persisted enabled state, the unit it owns, and the class-level switch.
#include "Beacon/BCBeacon.h"
#include "Beacon/BCServiceStandIns.h"
#include "Beacon/tests/channel_test_support.h"

namespace {

// Each test starts and ends with no shared instances and neither enabled key, so a false written
// by one test cannot make the next one's service start disabled.
class ServiceBaseTest : public ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    clear();
  }
  void TearDown() override {
    clear();
    ChannelFixture::TearDown();
  }
  static void clear() {
    BCBeacon::resetSharedInstance();
    BCCrashesStandIn::resetSharedInstance();
    // The first key is the service's own; the second is the telemetry-wide key that the
    // class-switch test sets to false.
    for (const char* key : {"kBCCrashesIsEnabledKey", "BCBeaconIsEnabled"})
      BCUserDefaults::shared().removeObjectForKey(key);
  }
};

}  // namespace

// A key that was never written reads as enabled, while isAvailable stays false until
// startWithChannelGroup runs.
TEST_F(ServiceBaseTest, AServiceWhoseKeyWasNeverWrittenIsEnabled) {
  auto service = BCCrashesStandIn::sharedInstance();
  EXPECT_EQ(service->isEnabledKey(), "kBCCrashesIsEnabledKey");
  EXPECT_TRUE(service->isEnabled());
  EXPECT_FALSE(service->isAvailable());  // not started
}

TEST_F(ServiceBaseTest, DisablingDeletesTheUnitsLogsAndEnablingTurnsItBackOn) {
  auto service = BCCrashesStandIn::sharedInstance();
  service->startWithChannelGroup(group, std::string("secret"), std::nullopt, true);
  executor.runUntilIdle();
  auto unit = std::dynamic_pointer_cast<BCChannelUnitDefault>(service->channelUnit());
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->configuration()->priority(), 2);
  EXPECT_EQ(unit->configuration()->batchSizeLimit(), 1u);

  // Enabling a service that is already enabled persists nothing, so the key stays absent.
  service->setEnabled(true);  // the current state: no key written
  EXPECT_FALSE(BCUserDefaults::shared().objectForKey("kBCCrashesIsEnabledKey").has_value());

  // Pausing the unit with holder keeps the three enqueued logs in storage, so the count shows what
  // disabling deletes.
  auto holder = std::make_shared<int>(1);
  unit->pauseWithIdentifyingObject(holder);
  enqueue(unit, 3);
  EXPECT_EQ(storage->countLogs(), 3u);
  // Disabling does more than flip the flag: once the executor runs, the unit's stored logs are
  // gone, the unit is disabled and false is persisted.
  service->setEnabled(false);
  executor.runUntilIdle();
  EXPECT_EQ(storage->countLogs(), 0u);
  EXPECT_FALSE(unit->enabled());
  EXPECT_EQ(*BCUserDefaults::shared().objectForKey("kBCCrashesIsEnabledKey")->asBool(), false);
  service->setEnabled(true);
  executor.runUntilIdle();
  EXPECT_TRUE(unit->enabled());
  EXPECT_EQ(*BCUserDefaults::shared().objectForKey("kBCCrashesIsEnabledKey")->asBool(), true);
}

TEST_F(ServiceBaseTest, TheClassSwitchNeedsAStartedServiceAndAnEnabledTelemetry) {
  std::vector<std::string> errors;
  // Only error-level messages are kept, so errors.back() is the reason for the latest refusal.
  BCLogger::setLogHandler([&](const BCLogMessageProvider& m, BCLogLevel level, const std::string&, const char*,
                              const char*, std::uint32_t) {
    if (level == BCLogLevelError) errors.push_back(m());
  });
  auto service = BCCrashesStandIn::sharedInstance();
  // Before telemetry start, the class switch only logs an error and leaves the service enabled.
  service->classSetEnabled(false);
  EXPECT_TRUE(service->isEnabled());  // nothing happened
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("Crashes service hasn't been started."), std::string::npos);

  BCBeacon::start(std::string("secret"), {BCCrashesStandIn::serviceClass()});
  // Once started, a persisted false for the whole telemetry makes the class switch refuse with the
  // second message.
  BCUserDefaults::shared().setObject(platform::Value(false), "BCBeaconIsEnabled");
  service->classSetEnabled(false);
  EXPECT_NE(errors.back().find("The SDK is disabled. Re-enable the whole SDK from Beacon first "
                               "before enabling Crashes service."),
            std::string::npos);
  EXPECT_TRUE(service->isEnabled());
  BCLogger::resetForTesting();
  executor.runUntilIdle();
}

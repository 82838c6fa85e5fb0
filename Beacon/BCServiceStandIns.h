#pragma once
// Stand-ins for the analytics and crash services, as the runtime sees them: their names, log
// tags, group ids, priorities, whether they need an application secret, their channels and their
// shared instances. They start, enable and disable like the real services but track no sessions,
// send no events and capture no crashes; each says so when it starts. The real services replace
// them once they are built.

#include <memory>

#include "Beacon/BCServiceAbstract.h"

class BCAnalyticsStandIn : public BCServiceAbstract {
 public:
  static std::shared_ptr<BCAnalyticsStandIn> sharedInstance();
  static void resetSharedInstance();
  // The class as the entry point takes it.
  static BCServiceClass serviceClass();

  std::string groupId() const override { return "Analytics"; }
  std::string serviceName() const override { return "Analytics"; }
  std::string logTag() const override { return "BeaconAnalytics"; }
  std::string className() const override { return "BCAnalytics"; }
  bool isAppSecretRequired() const override { return false; }
  BCChannelUnitConfigurationPtr channelUnitConfiguration() const override;
  void startWithChannelGroup(const std::shared_ptr<BCChannelGroupProtocol>& channelGroup,
                             const std::optional<std::string>& appSecret,
                             const std::optional<std::string>& transmissionTargetToken, bool fromApplication) override;
  void applyEnabledState(bool isEnabled) override;

  std::shared_ptr<BCChannelUnitProtocol> criticalChannelUnit() const { return criticalUnit_; }

 private:
  BCChannelUnitConfigurationPtr configuration_;
  std::shared_ptr<BCChannelUnitProtocol> criticalUnit_;
};

class BCCrashesStandIn : public BCServiceAbstract {
 public:
  static std::shared_ptr<BCCrashesStandIn> sharedInstance();
  static void resetSharedInstance();
  static BCServiceClass serviceClass();

  std::string groupId() const override { return "Crashes"; }
  std::string serviceName() const override { return "Crashes"; }
  std::string logTag() const override { return "BeaconCrashes"; }
  std::string className() const override { return "BCCrashes"; }
  std::int64_t initializationPriority() const override { return 999; }
  BCChannelUnitConfigurationPtr channelUnitConfiguration() const override;
  void startWithChannelGroup(const std::shared_ptr<BCChannelGroupProtocol>& channelGroup,
                             const std::optional<std::string>& appSecret,
                             const std::optional<std::string>& transmissionTargetToken, bool fromApplication) override;
};

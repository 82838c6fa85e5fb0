#pragma once
// BCAnalyticsTransmissionTarget: one common-schema tenant token. Events tracked through a target
// carry its token (and so also leave as common-schema logs for it), with the event properties
// of its property configurator and those of its ancestors merged in (the nearest wins, the
// event's own win over all). Targets form a tree: each makes one child per token on demand.
// The enabled flag persists ("kBCAnalyticsIsEnabledKey/<target key>"); a target under a
// disabled parent (or service) cannot be enabled, and a change cascades to the children.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Beacon/Internals/Channel/BCChannelProtocol.h"
#include "BeaconAnalytics/Model/BCEventProperties.h"

class BCPropertyConfigurator;
class BCAnalyticsAuthenticationProvider;

class BCAnalyticsTransmissionTarget : public BCChannelDelegate,
                                      public std::enable_shared_from_this<BCAnalyticsTransmissionTarget> {
 public:
  using TargetPtr = std::shared_ptr<BCAnalyticsTransmissionTarget>;
  using StringProperties = std::map<std::string, std::string>;

  // A new target, registered (with its configurator) as a delegate of the channel group.
  static TargetPtr create(const std::string& token, TargetPtr parent,
                          std::shared_ptr<BCChannelGroupProtocol> channelGroup);

  const std::string& transmissionTargetToken() const { return token_; }
  const TargetPtr& parentTarget() const { return parent_; }
  const std::string& isEnabledKey() const { return isEnabledKey_; }
  const std::shared_ptr<BCPropertyConfigurator>& propertyConfigurator() const { return configurator_; }
  // The child for the token, made on first request.
  TargetPtr transmissionTargetForToken(const std::string& token);

  void trackEvent(const std::optional<std::string>& name);
  void trackEvent(const std::optional<std::string>& name, const std::optional<StringProperties>& properties,
                  std::uint64_t flags = 1);
  void trackEvent(const std::optional<std::string>& name, const std::shared_ptr<BCEventProperties>& properties,
                  std::uint64_t flags = 1);

  // Under the analytics lock: the stored flag, enabled when none is stored.
  bool isEnabled();
  void setEnabled(bool enabled);
  void pause();
  void resume();
  // Whether the parent (for a root target, the analytics service) is enabled.
  bool isImmediateParent();

  // Labels this target's common-schema logs with the provider's ticket key.
  void channelPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;

  // The process-wide authentication provider. Installing one asks it for a token at once.
  static void addAuthenticationProvider(std::shared_ptr<BCAnalyticsAuthenticationProvider> provider);
  static std::shared_ptr<BCAnalyticsAuthenticationProvider> authenticationProvider();
  static void setAuthenticationProvider(std::shared_ptr<BCAnalyticsAuthenticationProvider> provider);

  BCAnalyticsTransmissionTarget(const std::string& token, TargetPtr parent,
                                std::shared_ptr<BCChannelGroupProtocol> channelGroup);

 private:
  const std::string token_;
  const TargetPtr parent_;
  const std::string isEnabledKey_;
  const std::shared_ptr<BCChannelGroupProtocol> channelGroup_;
  std::shared_ptr<BCPropertyConfigurator> configurator_;
  std::map<std::string, TargetPtr> children_;  // under the analytics lock
};

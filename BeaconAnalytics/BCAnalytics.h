#pragma once
// BCAnalytics: the analytics service. It turns tracking calls into event and page logs, checks
// and trims them, stamps them with the current session (through its session tracker) and
// enqueues them in its normal ("Analytics") or critical ("Analytics_critical") channel unit;
// events tracked through a transmission target also go, converted, to that target's
// common-schema tenant.
//
//   BCAnalytics::trackEvent("Opened");                        // normal
//   BCEventProperties props; props.setInt64(3, "count");
//   BCAnalytics::trackEvent("Saved", shared(props), 2);       // critical
//
// Its recursive lock (the service base's) is the one lock of the analytics subsystem: tracking,
// pause and resume, the targets' enabled state and the configurators' event properties take it.
// Static members are the class operations; they act on the shared instance.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Beacon/BCServiceAbstract.h"
#include "BeaconAnalytics/Model/BCAnalyticsConstants.h"
#include "BeaconAnalytics/BCAnalyticsDelegate.h"
#include "BeaconAnalytics/Internals/Session/BCSessionTracker.h"
#include "BeaconAnalytics/Model/BCAnalyticsConstants.h"
#include "BeaconAnalytics/Model/BCEventProperties.h"
#include "BeaconAnalytics/TransmissionTarget/BCAnalyticsTargetHost.h"

class BCAnalyticsTransmissionTarget;
class BCLogWithNameAndProperties;

class BCAnalytics : public BCServiceAbstract, public BCSessionTrackerDelegate, public BCAnalyticsTargetHost {
 public:
  using StringProperties = std::map<std::string, std::string>;
  using TargetPtr = std::shared_ptr<BCAnalyticsTransmissionTarget>;

  static constexpr std::uint64_t kFlagsNormal = 1;
  static constexpr std::uint64_t kFlagsCritical = 2;
  static constexpr std::uint64_t kMinTransmissionInterval = 3;
  static constexpr std::uint64_t kMaxTransmissionInterval = 86400;
  // Validation limits, in UTF-16 code units.
  static constexpr std::size_t kMaxEventNameLength = 256;
  static constexpr std::size_t kMaxTypedProperties = 20;
  static constexpr std::size_t kMaxPropertyKeyLength = 125;
  static constexpr std::size_t kMaxPropertyValueLength = 125;

  // ---- class operations ----
  static std::shared_ptr<BCAnalytics> sharedInstance();
  static void resetSharedInstance();
  static BCServiceClass serviceClass();
  static void trackEvent(const std::optional<std::string>& name);
  static void trackEvent(const std::optional<std::string>& name, const std::optional<StringProperties>& properties,
                         std::uint64_t flags = kFlagsNormal);
  static void trackEvent(const std::optional<std::string>& name, const std::shared_ptr<BCEventProperties>& properties,
                         std::uint64_t flags = kFlagsNormal);
  static void trackPage(const std::optional<std::string>& name);
  static void trackPage(const std::optional<std::string>& name, const std::optional<StringProperties>& properties);
  static void classPause();
  static void classResume();
  static void classSetAutoPageTrackingEnabled(bool enabled);
  static bool classIsAutoPageTrackingEnabled();
  static void classSetTransmissionInterval(std::uint64_t seconds);
  static TargetPtr classTransmissionTargetForToken(const std::string& token);
  static void classSetDelegate(std::shared_ptr<BCAnalyticsDelegate> delegate);

  BCAnalytics();

  // ---- the service ----
  std::string groupId() const override { return kBCAnalyticsGroupId; }
  std::string serviceName() const override { return "Analytics"; }
  std::string logTag() const override { return kBCAnalyticsLogTag; }
  std::string className() const override { return "BCAnalytics"; }
  bool isAppSecretRequired() const override { return false; }
  BCChannelUnitConfigurationPtr channelUnitConfiguration() const override;
  void startWithChannelGroup(const std::shared_ptr<BCChannelGroupProtocol>& channelGroup,
                             const std::optional<std::string>& appSecret,
                             const std::optional<std::string>& transmissionTargetToken, bool fromApplication) override;
  void updateConfigurationWithAppSecret(const std::optional<std::string>& appSecret,
                                        const std::optional<std::string>& transmissionTargetToken) override;
  void applyEnabledState(bool isEnabled) override;
  // The base's, then the same state for every target handed out by transmissionTargetForToken.
  void setEnabled(bool isEnabled) override;

  // ---- tracking ----
  void trackEvent(const std::optional<std::string>& name, const std::optional<StringProperties>& properties,
                  const TargetPtr& target, std::uint64_t flags);
  void trackEvent(const std::optional<std::string>& name, const std::shared_ptr<BCEventProperties>& properties,
                  const TargetPtr& target, std::uint64_t flags);
  void trackPageWithProperties(const std::optional<std::string>& name,
                               const std::optional<StringProperties>& properties);
  // Into the critical unit when bit value 2 is set, else the normal one; the flags go on unchanged.
  void sendLog(const BCLogPtr& log, std::uint64_t flags);
  void pause();
  void resume();
  void setTransmissionInterval(std::uint64_t seconds);
  bool isAutoPageTrackingEnabled() const { return autoPageTrackingEnabled_.load(); }
  void setAutoPageTrackingEnabled(bool enabled) { autoPageTrackingEnabled_.store(enabled); }
  std::uint64_t flushInterval() const { return flushInterval_; }

  // ---- transmission targets ----
  // The root target for the token, made on first request; none (with a message) before start.
  TargetPtr transmissionTargetForToken(const std::string& token);
  TargetPtr createTransmissionTargetForToken(const std::string& token);
  void pauseTransmissionTargetForToken(const std::string& token) override;
  void resumeTransmissionTargetForToken(const std::string& token) override;
  TargetPtr defaultTransmissionTarget();
  std::shared_ptr<BCChannelUnitProtocol> collectorChannelUnit();
  std::shared_ptr<BCChannelUnitProtocol> collectorCriticalChannelUnit();
  std::shared_ptr<BCChannelUnitProtocol> criticalChannelUnit() const { return criticalChannelUnit_; }

  std::shared_ptr<BCSessionTracker> sessionTracker() const { return sessionTracker_; }
  std::shared_ptr<BCAnalyticsDelegate> delegate();
  void setDelegate(std::shared_ptr<BCAnalyticsDelegate> delegate);

  // ---- what targets need of the service ----
  std::recursive_mutex& analyticsLock() override { return instanceLock(); }
  std::string analyticsEnabledKey() const override { return isEnabledKey(); }
  bool isAnalyticsEnabled() override { return classIsEnabled(); }
  void trackTargetEvent(const std::optional<std::string>& name, const std::shared_ptr<BCEventProperties>& properties,
                        const TargetPtr& target, std::uint64_t flags) override {
    trackEvent(name, properties, target, flags);
  }

  // ---- channel delegate ----
  void channelWillSendLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;
  void channelDidSucceedSendingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;
  void channelDidFailSendingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                const std::optional<platform::Error>& error) override;
  bool channelUnitShouldFilterLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;
  // ---- session tracker delegate ----
  void sessionTrackerProcessLog(BCSessionTracker& tracker, const BCLogPtr& log) override;

  // ---- validation (BCAnalyticsValidation.cpp) ----
  static StringProperties removeInvalidProperties(const StringProperties& properties);
  // Trims the log in place; false when it must be dropped (no name).
  static bool validateLog(BCLogWithNameAndProperties& log);
  static std::optional<std::string> validateEventName(const std::optional<std::string>& name,
                                                      const std::string& logType);
  static StringProperties validateProperties(const std::optional<StringProperties>& properties,
                                             const std::string& logName, const std::string& logType);
  static std::shared_ptr<BCEventProperties> validateBeaconEventProperties(const BCEventProperties& properties);
  static std::shared_ptr<BCTypedProperty> validateBeaconTypedProperty(const BCTypedProperty& property);
  // The same checks on a property the caller owns alone: cut where too long; false when it
  // cannot be sent.
  static bool validateBeaconTypedPropertyInPlace(BCTypedProperty& property);
  static std::string validateBeaconPropertyName(const std::string& key);
  static std::string validateBeaconStringTypedPropertyValue(const std::string& value);

 private:
  std::shared_ptr<BCAnalytics> self();
  // The low byte of the flags when it is 1 or 2; else normal, with a warning.
  static std::uint64_t checkedFlags(std::uint64_t flags);
  void replayMissedPage();
  template <typename OnEvent, typename OnPage>
  void forwardToDelegate(const BCLogPtr& log, OnEvent onEvent, OnPage onPage);

  std::atomic<bool> autoPageTrackingEnabled_{false};
  BCChannelUnitConfigurationPtr channelUnitConfiguration_;
  std::shared_ptr<BCSessionTracker> sessionTracker_;
  std::shared_ptr<BCAnalyticsDelegate> delegate_;
  std::uint64_t flushInterval_ = kMinTransmissionInterval;
  std::map<std::string, TargetPtr> transmissionTargets_;
  TargetPtr defaultTransmissionTarget_;
  std::shared_ptr<BCChannelUnitProtocol> collectorChannelUnit_;
  std::shared_ptr<BCChannelUnitProtocol> collectorCriticalChannelUnit_;
  std::shared_ptr<BCChannelUnitProtocol> criticalChannelUnit_;
};

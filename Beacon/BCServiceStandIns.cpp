/*
 * Keeps one shared instance of the analytics service and one of the crashes service per process,
 * each made on first request and dropped by its reset, and hands the entry point a descriptor for
 * each. Both services finish by calling the base start, each with its own extra step. Analytics
 * builds its unit configuration at start and then adds a second "_critical" unit, which its
 * enabled state also reaches. Crashes uses one fixed configuration and then joins the group's
 * delegates.
 */
#include "Beacon/BCServiceStandIns.h"

#include <mutex>

#include "Beacon/Internals/Util/BCLogger.h"

namespace {

// Lazily made instance behind a mutex; reset only drops this holder's reference, so callers still
// holding the old instance keep it alive while the next get makes a new one.
template <typename T>
struct Shared {
  std::mutex mutex;
  std::shared_ptr<T> instance;
  std::shared_ptr<T> get() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!instance) instance = std::make_shared<T>();
    return instance;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    instance.reset();
  }
};

Shared<BCAnalyticsStandIn> analytics;
Shared<BCCrashesStandIn> crashes;

}  // namespace

// ---- analytics ----

std::shared_ptr<BCAnalyticsStandIn> BCAnalyticsStandIn::sharedInstance() { return analytics.get(); }
void BCAnalyticsStandIn::resetSharedInstance() { analytics.reset(); }
BCServiceClass BCAnalyticsStandIn::serviceClass() {
  // The lambda calls sharedInstance on every use rather than capturing an instance, so after
  // resetSharedInstance the descriptor yields the new instance.
  return {"BCAnalytics", [] { return std::shared_ptr<BCServiceAbstract>(sharedInstance()); }};
}

BCChannelUnitConfigurationPtr BCAnalyticsStandIn::channelUnitConfiguration() const { return configuration_; }

void BCAnalyticsStandIn::startWithChannelGroup(const std::shared_ptr<BCChannelGroupProtocol>& channelGroup,
                                               const std::optional<std::string>& appSecret,
                                               const std::optional<std::string>& transmissionTargetToken,
                                               bool fromApplication) {
  // Set before the base start runs, so any call to channelUnitConfiguration() during that start
  // already answers this configuration.
  configuration_ = BCChannelUnitConfiguration::defaultConfiguration(groupId());
  BCServiceAbstract::startWithChannelGroup(channelGroup, appSecret, transmissionTargetToken, fromApplication);
  // This unit is made straight through the group with group id "Analytics_critical" and kept only
  // in criticalUnit_, not as the service's channelUnit_.
  criticalUnit_ = channelGroup->addChannelUnitWithConfiguration(
      BCChannelUnitConfiguration::defaultConfiguration(groupId() + "_critical"));
  BCLogVerbose(logTag(),
               "Started Analytics service (a stand-in: sessions and events are not "
               "tracked yet).");
}

void BCAnalyticsStandIn::applyEnabledState(bool isEnabled) {
  BCServiceAbstract::applyEnabledState(isEnabled);
  // criticalUnit_ is null until start, so enabling or disabling before it only touches the base
  // unit.
  if (criticalUnit_) criticalUnit_->setEnabled(isEnabled, true);
}

// ---- crashes ----

std::shared_ptr<BCCrashesStandIn> BCCrashesStandIn::sharedInstance() { return crashes.get(); }
void BCCrashesStandIn::resetSharedInstance() { crashes.reset(); }
BCServiceClass BCCrashesStandIn::serviceClass() {
  return {"BCCrashes", [] { return std::shared_ptr<BCServiceAbstract>(sharedInstance()); }};
}

BCChannelUnitConfigurationPtr BCCrashesStandIn::channelUnitConfiguration() const {
  // A function-local static, built once even under concurrent first calls, and the same object for
  // every instance and every reset.
  static const auto configuration = std::make_shared<const BCChannelUnitConfiguration>("Crashes", 2, 1, 1, 3);
  return configuration;
}

void BCCrashesStandIn::startWithChannelGroup(const std::shared_ptr<BCChannelGroupProtocol>& channelGroup,
                                             const std::optional<std::string>& appSecret,
                                             const std::optional<std::string>& transmissionTargetToken,
                                             bool fromApplication) {
  BCServiceAbstract::startWithChannelGroup(channelGroup, appSecret, transmissionTargetToken, fromApplication);
  // shared_from_this needs the instance to be owned by a shared_ptr, which sharedInstance ensures.
  channelGroup->addDelegate(shared_from_this());
  BCLogVerbose(logTag(), "Started crash service (a stand-in: crashes are not captured yet).");
}

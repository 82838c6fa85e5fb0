/*
 * Gives each service its common start, enable and configuration behaviour. startWithChannelGroup
 * records the group, secret and token, adds the service's own unit when it defines a
 * configuration, and applies the stored switch. Each service keeps its enabled state in user
 * defaults under its own key, with a missing value meaning enabled, and mirrors that state onto
 * its unit. classSetEnabled and classIsEnabled take the service's lock and require a configured
 * runtime and a started service.
 */
#include "Beacon/BCServiceAbstract.h"

#include "Beacon/BCBeacon.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"

namespace {

// The class's name less its two-letter prefix ("BCAnalytics" -> "Analytics").
std::string shortName(const std::string& className) { return className.size() > 2 ? className.substr(2) : className; }

}  // namespace

void BCServiceAbstract::applyEnabledState(bool isEnabled) {
  // Without a unit, only the stored switch changes.
  if (channelUnit_) channelUnit_->setEnabled(isEnabled, true);
}

void BCServiceAbstract::startWithChannelGroup(const std::shared_ptr<BCChannelGroupProtocol>& channelGroup,
                                              const std::optional<std::string>& appSecret,
                                              const std::optional<std::string>& transmissionTargetToken,
                                              bool fromApplication) {
  startedFromApplication_ = fromApplication;
  channelGroup_ = channelGroup;
  appSecret_ = appSecret;
  token_ = transmissionTargetToken;
  started_ = true;
  if (auto config = channelUnitConfiguration()) channelUnit_ = channelGroup_->addChannelUnitWithConfiguration(config);
  // Only an enabled service touches its unit at start.
  if (isEnabled()) applyEnabledState(true);
}

void BCServiceAbstract::updateConfigurationWithAppSecret(const std::optional<std::string>& appSecret,
                                                         const std::optional<std::string>& transmissionTargetToken) {
  startedFromApplication_ = true;
  appSecret_ = appSecret;
  token_ = transmissionTargetToken;
  if (isEnabled()) applyEnabledState(true);
}

bool BCServiceAbstract::canBeUsed() {
  // Reads the runtime's atomic flag without its lock, because this runs under the service's own
  // lock.
  if (BCBeacon::sharedInstance()->isSdkConfigured() && started_) return true;
  BCLogError(kBCLogTag, shortName(className()) +
                            " service hasn't been started. You need to call [BCBeacon "
                            "start:YOUR_APP_SECRET withServices:LIST_OF_SERVICES] first.");
  return false;
}

bool BCServiceAbstract::isAvailable() { return isEnabled() && started_; }

bool BCServiceAbstract::isEnabled() {
  auto stored = BCUserDefaults::shared().objectForKey(isEnabledKey());
  if (!stored) return true;
  if (const auto* b = stored->asBool()) return *b;
  return true;
}

void BCServiceAbstract::setEnabled(bool isEnabled) {
  // Does nothing when the state is unchanged, so the unit is not re-applied.
  if (isEnabled == this->isEnabled()) return;
  applyEnabledState(isEnabled);
  BCUserDefaults::shared().setObject(platform::Value(isEnabled), isEnabledKey());
}

void BCServiceAbstract::classSetEnabled(bool isEnabled) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!canBeUsed()) return;
  auto beacon = BCBeacon::sharedInstance();
  // isEnabledStateUpdating lets the runtime's own setEnabled pass even though its stored switch
  // already reads disabled.
  if (!beacon->isEnabled() && !beacon->isEnabledStateUpdating()) {
    BCLogError(kBCLogTag,
               "The SDK is disabled. Re-enable the whole SDK from Beacon first before "
               "enabling " +
                   shortName(className()) + " service.");
    return;
  }
  setEnabled(isEnabled);
}

bool BCServiceAbstract::classIsEnabled() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return canBeUsed() && isEnabled();
}

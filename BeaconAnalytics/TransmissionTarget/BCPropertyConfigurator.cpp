/*
 * Holds one target's settings: field overrides and a device id under its own field mutex, and
 * typed event properties under the analytics lock. While an event is tracked, the owning target
 * asks each configurator up its ancestor chain to add the properties the event lacks. When a log
 * tagged with this configurator's target is prepared, it fills the log's app, user and device
 * extensions, taking each override from the nearest target that sets it.
 */
#include "BeaconAnalytics/TransmissionTarget/BCPropertyConfigurator.h"

#include "Beacon/Internals/Context/BCUserIdContext.h"
#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "BeaconAnalytics/Model/BCAnalyticsConstants.h"
#include "BeaconAnalytics/TransmissionTarget/BCAnalyticsTargetHost.h"
#include "BeaconAnalytics/TransmissionTarget/BCAnalyticsTransmissionTarget.h"
#include "platform/app/platform_uuid.h"

// Held weakly because the target owns this configurator; once the target is gone, no logs are
// prepared.
BCPropertyConfigurator::BCPropertyConfigurator(std::weak_ptr<BCAnalyticsTransmissionTarget> target)
    : target_(std::move(target)) {}

// Each field gets a setter and getter under fieldsMutex_; getters return a copy, and setting
// nullopt clears the override.
#define BC_CONFIGURATOR_FIELD(getter, setter, member)                     \
  void BCPropertyConfigurator::setter(std::optional<std::string> value) { \
    std::lock_guard<std::mutex> lock(fieldsMutex_);                       \
    member = std::move(value);                                            \
  }                                                                       \
  std::optional<std::string> BCPropertyConfigurator::getter() const {     \
    std::lock_guard<std::mutex> lock(fieldsMutex_);                       \
    return member;                                                        \
  }
BC_CONFIGURATOR_FIELD(appVersion, setAppVersion, appVersion_)
BC_CONFIGURATOR_FIELD(appName, setAppName, appName_)
BC_CONFIGURATOR_FIELD(appLocale, setAppLocale, appLocale_)
BC_CONFIGURATOR_FIELD(deviceId, setDeviceId, deviceId_)
#undef BC_CONFIGURATOR_FIELD

void BCPropertyConfigurator::setUserId(const std::optional<std::string>& userId) {
  // A refused id leaves the stored one in place instead of clearing it.
  if (!BCUserIdContext::isUserIdValidForCollector(userId)) return;
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  userId_ = BCUserIdContext::prefixedUserIdFromUserId(userId);
}

std::optional<std::string> BCPropertyConfigurator::userId() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return userId_;
}

void BCPropertyConfigurator::setEventPropertyString(const std::optional<std::string>& value,
                                                    const std::optional<std::string>& key) {
  // The analytics lock guards the properties because mergeTypedPropertiesWith reads them under
  // that lock during tracking.
  BCAnalyticsScopedLock lock;
  eventProperties_->setString(value, key);
}
void BCPropertyConfigurator::setEventPropertyDouble(double value, const std::optional<std::string>& key) {
  BCAnalyticsScopedLock lock;
  eventProperties_->setDouble(value, key);
}
void BCPropertyConfigurator::setEventPropertyInt64(std::int64_t value, const std::optional<std::string>& key) {
  BCAnalyticsScopedLock lock;
  eventProperties_->setInt64(value, key);
}
void BCPropertyConfigurator::setEventPropertyBool(bool value, const std::optional<std::string>& key) {
  BCAnalyticsScopedLock lock;
  eventProperties_->setBool(value, key);
}
void BCPropertyConfigurator::setEventPropertyDate(const std::optional<platform::Date>& value,
                                                  const std::optional<std::string>& key) {
  BCAnalyticsScopedLock lock;
  eventProperties_->setDate(value, key);
}

void BCPropertyConfigurator::removeEventPropertyForKey(const std::optional<std::string>& key) {
  BCAnalyticsScopedLock lock;
  // A missing key is logged and nothing is removed.
  if (!key) {
    BCLogError(kBCAnalyticsLogTag, "Event property key to remove cannot be nil.");
    return;
  }
  eventProperties_->removeProperty(*key);
}

std::optional<std::string> BCPropertyConfigurator::getDeviceIdentifier() {
  auto uuid = platform::platformUuid();
  if (!uuid) return std::nullopt;  // no UUID: no device id at all, never "u:" with nothing
  return "u:" + *uuid;
}

// With no machine UUID, this clears any device id set earlier.
void BCPropertyConfigurator::collectDeviceId() { setDeviceId(getDeviceIdentifier()); }

void BCPropertyConfigurator::mergeTypedPropertiesWith(BCEventProperties& properties) {
  BCAnalyticsScopedLock lock;
  // Additions are judged against the keys present before this merge. For example, if the event has
  // colour and this configurator has colour and count, only count is added.
  auto present = properties.properties();
  BCEventProperties::Map additions;
  for (const auto& [key, property] : eventProperties_->properties())
    if (present.count(key) == 0) additions[key] = property;
  if (additions.empty()) return;
  BCEventProperties extra;
  extra.setProperties(std::move(additions));
  properties.mergeEventProperties(extra);
}

void BCPropertyConfigurator::channelPrepareLog(BCChannelUnitProtocol&, const BCLogPtr& log) {
  // The tag is compared with this target's address, so ancestors' configurators skip logs tracked
  // through a descendant.
  auto target = target_.lock();
  auto* csLog = dynamic_cast<BCCommonSchemaLog*>(log.get());
  // The cheap checks first: the enabled state takes the analytics lock.
  if (!target || !csLog || csLog->tag().get() != static_cast<void*>(target.get())) return;
  if (!target->isEnabled()) return;

  // The nearest target, from this one up, that sets the field.
  auto nearest = [&](std::optional<std::string> (BCPropertyConfigurator::*getter)() const) {
    // For example, if the child sets no app name and its parent does, the parent's value is used;
    // a field no target sets yields none.
    for (auto t = target; t; t = t->parentTarget())
      if (auto value = ((*t->propertyConfigurator()).*getter)()) return value;
    return std::optional<std::string>();
  };
  // Missing extensions are created first so the setters below always have an object.
  if (!csLog->ext()) csLog->setExt(std::make_shared<BCCSExtensions>());
  auto& ext = *csLog->ext();
  if (!ext.appExt()) ext.setAppExt(std::make_shared<BCAppExtension>());
  if (!ext.userExt()) ext.setUserExt(std::make_shared<BCUserExtension>());
  if (!ext.deviceExt()) ext.setDeviceExt(std::make_shared<BCDeviceExtension>());
  // An override is written only when some target sets it; otherwise the log's value stays.
  if (auto value = nearest(&BCPropertyConfigurator::appVersion)) ext.appExt()->setVer(value);
  if (auto value = nearest(&BCPropertyConfigurator::appName)) ext.appExt()->setName(value);
  if (auto value = nearest(&BCPropertyConfigurator::appLocale)) ext.appExt()->setLocale(value);
  if (auto value = nearest(&BCPropertyConfigurator::userId)) ext.userExt()->setLocalId(value);
  // The device id comes from this configurator alone, not from ancestors, and is written even when
  // unset.
  ext.deviceExt()->setLocalId(deviceId());
}

#pragma once
// BCPropertyConfigurator: what the host sets once for a transmission target: app version, name
// and locale and a user id that override the common-schema fields of the target's logs (the
// nearest target up the tree that sets a field wins), a device id (this target's own), and event
// properties merged into every event tracked through the target or its descendants.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Beacon/Internals/Channel/BCChannelProtocol.h"
#include "BeaconAnalytics/Model/BCEventProperties.h"

class BCAnalyticsTransmissionTarget;

class BCPropertyConfigurator : public BCChannelDelegate {
 public:
  explicit BCPropertyConfigurator(std::weak_ptr<BCAnalyticsTransmissionTarget> target);

  void setAppVersion(std::optional<std::string> value);
  void setAppName(std::optional<std::string> value);
  void setAppLocale(std::optional<std::string> value);
  // Stored in common-schema form ("c:" added); an id the collector refuses keeps the earlier one.
  void setUserId(const std::optional<std::string>& userId);
  void setDeviceId(std::optional<std::string> deviceId);
  std::optional<std::string> appVersion() const;
  std::optional<std::string> appName() const;
  std::optional<std::string> appLocale() const;
  std::optional<std::string> userId() const;
  std::optional<std::string> deviceId() const;

  void setEventPropertyString(const std::optional<std::string>& value, const std::optional<std::string>& key);
  void setEventPropertyDouble(double value, const std::optional<std::string>& key);
  void setEventPropertyInt64(std::int64_t value, const std::optional<std::string>& key);
  void setEventPropertyBool(bool value, const std::optional<std::string>& key);
  void setEventPropertyDate(const std::optional<platform::Date>& value, const std::optional<std::string>& key);
  void removeEventPropertyForKey(const std::optional<std::string>& key);
  const std::shared_ptr<BCEventProperties>& eventProperties() const { return eventProperties_; }

  // Sets the device id from the machine's platform UUID (none when the machine has none).
  void collectDeviceId();
  // "u:" followed by the platform UUID; none when the machine has none.
  static std::optional<std::string> getDeviceIdentifier();

  // Adds to `properties` each of this configurator's event properties whose key it lacks.
  void mergeTypedPropertiesWith(BCEventProperties& properties);
  std::shared_ptr<BCAnalyticsTransmissionTarget> transmissionTarget() const { return target_.lock(); }

  // Applies the overrides to the common-schema logs tracked through this very target.
  void channelPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;

 private:
  const std::weak_ptr<BCAnalyticsTransmissionTarget> target_;
  const std::shared_ptr<BCEventProperties> eventProperties_ = std::make_shared<BCEventProperties>();
  mutable std::mutex fieldsMutex_;
  std::optional<std::string> appVersion_, appName_, appLocale_, userId_, deviceId_;
};

// The analytics service's rules for what an event or page may carry: names of 1 to 256 UTF-16
// units, at most 20 typed properties, keys and string values of at most 125 units. Everything
// is cut or dropped with a message; nothing fails the caller. Cuts never split a character.
#include <cmath>

#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconAnalytics/BCAnalytics.h"
#include "BeaconAnalytics/Model/BCEventLog.h"
#include "BeaconAnalytics/Model/BCPageLog.h"
#include "platform/text/utf16.h"

BCAnalytics::StringProperties BCAnalytics::removeInvalidProperties(const StringProperties& properties) {
  // Keys and values are text by their type here, and empty texts are kept: nothing to drop.
  return properties;
}

bool BCAnalytics::channelUnitShouldFilterLog(BCChannelUnitProtocol&, const BCLogPtr& log) {
  auto* named = dynamic_cast<BCLogWithNameAndProperties*>(log.get());
  if (!named || !(dynamic_cast<BCEventLog*>(named) || dynamic_cast<BCPageLog*>(named))) return false;
  return !validateLog(*named);
}

bool BCAnalytics::validateLog(BCLogWithNameAndProperties& log) {
  const std::string type = log.type().value_or("");
  auto name = validateEventName(log.name(), type);
  if (!name) return false;
  log.setName(*name);
  log.setProperties(validateProperties(log.properties(), *name, type));
  return true;
}

std::optional<std::string> BCAnalytics::validateEventName(const std::optional<std::string>& name,
                                                          const std::string& logType) {
  if (!name || name->empty()) {
    BCLogError(kBCAnalyticsLogTag, logType + " name cannot be null or empty");
    return std::nullopt;
  }
  if (platform::utf16Length(*name) > kMaxEventNameLength) {
    BCLogWarning(kBCAnalyticsLogTag, logType + " '" + *name + "' : name length cannot be longer than " +
                                         std::to_string(kMaxEventNameLength) + " characters. Name will be truncated.");
    return platform::utf16Prefix(*name, kMaxEventNameLength);
  }
  return name;
}

BCAnalytics::StringProperties BCAnalytics::validateProperties(const std::optional<StringProperties>& properties,
                                                              const std::string& logName, const std::string& logType) {
  return BCUtility::validateProperties(properties, logName, logType);
}

std::shared_ptr<BCEventProperties> BCAnalytics::validateBeaconEventProperties(const BCEventProperties& properties) {
  auto result = std::make_shared<BCEventProperties>();
  BCEventProperties::Map validated;
  for (const auto& [key, property] : properties.properties()) {
    if (validated.size() >= kMaxTypedProperties) {
      BCLogWarning(kBCAnalyticsLogTag, "Typed properties cannot contain more than " +
                                           std::to_string(kMaxTypedProperties) + " items. Skipping other properties.");
      break;
    }
    if (!property) continue;
    if (auto checked = validateBeaconTypedProperty(*property)) validated[checked->name().value_or("")] = checked;
  }
  result->setProperties(std::move(validated));
  return result;
}

namespace {
template <typename Property>
std::shared_ptr<Property> copyOf(const Property& property) {
  auto copy = std::make_shared<Property>();
  copy->setValue(property.value());
  return copy;
}
}  // namespace

std::shared_ptr<BCTypedProperty> BCAnalytics::validateBeaconTypedProperty(const BCTypedProperty& property) {
  std::shared_ptr<BCTypedProperty> result;
  if (const auto* p = dynamic_cast<const BCStringTypedProperty*>(&property)) {
    if (!p->value()) return nullptr;  // a string property without a value cannot be sent
    auto copy = std::make_shared<BCStringTypedProperty>();
    copy->setValue(validateBeaconStringTypedPropertyValue(*p->value()));
    result = copy;
  } else if (const auto* p = dynamic_cast<const BCBooleanTypedProperty*>(&property)) {
    result = copyOf(*p);
  } else if (const auto* p = dynamic_cast<const BCLongTypedProperty*>(&property)) {
    result = copyOf(*p);
  } else if (const auto* p = dynamic_cast<const BCDoubleTypedProperty*>(&property)) {
    // A property built directly may hold what the setter refuses; it has no JSON form.
    if (!std::isfinite(p->value())) {
      BCLogError(kBCAnalyticsLogTag, "Double value for property '" + property.name().value_or("") +
                                         "' must be finite (cannot be INFINITY or NAN).");
      return nullptr;
    }
    result = copyOf(*p);
  } else if (const auto* p = dynamic_cast<const BCDateTimeTypedProperty*>(&property)) {
    if (!p->value()) return nullptr;
    result = copyOf(*p);
  } else {
    return nullptr;
  }
  result->setName(validateBeaconPropertyName(property.name().value_or("")));
  return result;
}

std::string BCAnalytics::validateBeaconPropertyName(const std::string& key) {
  if (platform::utf16Length(key) <= kMaxPropertyKeyLength) return key;
  BCLogWarning(kBCAnalyticsLogTag, "Typed property '" + key + "': key length cannot exceed " +
                                       std::to_string(kMaxPropertyKeyLength) +
                                       " characters. Property value will be truncated.");
  return platform::utf16Prefix(key, kMaxPropertyKeyLength);
}

std::string BCAnalytics::validateBeaconStringTypedPropertyValue(const std::string& value) {
  if (platform::utf16Length(value) <= kMaxPropertyValueLength) return value;
  BCLogWarning(kBCAnalyticsLogTag, "Typed property value length cannot exceed " +
                                       std::to_string(kMaxPropertyValueLength) +
                                       " characters. Property value will be truncated.");
  return platform::utf16Prefix(value, kMaxPropertyValueLength);
}

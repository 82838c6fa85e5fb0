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

namespace {

// Whether validation would keep the property exactly as it stands under this key: nothing to
// cut, drop or set.
bool keptAsItStands(const std::string& key, const BCTypedProperty& property) {
  const auto& name = property.name();
  if (!name || *name != key || platform::utf16Length(*name) > BCAnalytics::kMaxPropertyKeyLength) return false;
  const auto& type = property.type();
  switch (property.kind()) {
    case BCTypedProperty::Kind::String: {
      const auto& value = static_cast<const BCStringTypedProperty&>(property).value();
      return value && platform::utf16Length(*value) <= BCAnalytics::kMaxPropertyValueLength && type == "string";
    }
    case BCTypedProperty::Kind::Boolean: return type == "boolean";
    case BCTypedProperty::Kind::Long: return type == "long";
    case BCTypedProperty::Kind::Double:
      return std::isfinite(static_cast<const BCDoubleTypedProperty&>(property).value()) && type == "double";
    case BCTypedProperty::Kind::DateTime:
      return static_cast<const BCDateTimeTypedProperty&>(property).value().has_value() && type == "dateTime";
    case BCTypedProperty::Kind::Other: return false;
  }
  return false;
}

bool allKeptAsTheyStand(const BCEventProperties::Map& properties) {
  if (properties.size() > BCAnalytics::kMaxTypedProperties) return false;
  for (const auto& [key, property] : properties)
    if (!property || !keptAsItStands(key, *property)) return false;
  return true;
}

}  // namespace

std::shared_ptr<BCEventProperties> BCAnalytics::validateBeaconEventProperties(const BCEventProperties& properties) {
  // The usual set passes whole: the stored log then shares the caller's map instead of copying
  // it, and the caller's later changes go to a copy of the caller's own (BCEventProperties).
  if (auto shared = properties.sharedSnapshotIf(&allKeptAsTheyStand)) return shared;
  // Each property is copied once, for the stored log (the caller's later changes must not reach
  // it); the copy is then checked and cut in place.
  BCEventProperties::Map validated;
  for (auto& copy : properties.copiedProperties()) {
    if (validated.size() >= kMaxTypedProperties) {
      BCLogWarning(kBCAnalyticsLogTag, "Typed properties cannot contain more than " +
                                           std::to_string(kMaxTypedProperties) + " items. Skipping other properties.");
      break;
    }
    if (!copy || !validateBeaconTypedPropertyInPlace(*copy)) continue;
    std::string name = copy->name().value_or("");
    validated.insert_or_assign(validated.end(), std::move(name), std::move(copy));  // key order: appended
  }
  auto result = std::make_shared<BCEventProperties>();
  result->setProperties(std::move(validated));
  return result;
}

std::shared_ptr<BCTypedProperty> BCAnalytics::validateBeaconTypedProperty(const BCTypedProperty& property) {
  auto copy = property.copy();
  return validateBeaconTypedPropertyInPlace(*copy) ? copy : nullptr;
}

bool BCAnalytics::validateBeaconTypedPropertyInPlace(BCTypedProperty& property) {
  switch (property.kind()) {
    case BCTypedProperty::Kind::String: {
      auto& p = static_cast<BCStringTypedProperty&>(property);
      if (!p.value()) return false;  // a string property without a value cannot be sent
      if (platform::utf16Length(*p.value()) > kMaxPropertyValueLength)
        p.setValue(validateBeaconStringTypedPropertyValue(*p.value()));
      p.setType("string");
      break;
    }
    case BCTypedProperty::Kind::Boolean: property.setType("boolean"); break;
    case BCTypedProperty::Kind::Long: property.setType("long"); break;
    case BCTypedProperty::Kind::Double:
      // A property built directly may hold what the setter refuses; it has no JSON form.
      if (!std::isfinite(static_cast<const BCDoubleTypedProperty&>(property).value())) {
        BCLogError(kBCAnalyticsLogTag, "Double value for property '" + property.name().value_or("") +
                                           "' must be finite (cannot be INFINITY or NAN).");
        return false;
      }
      property.setType("double");
      break;
    case BCTypedProperty::Kind::DateTime:
      if (!static_cast<const BCDateTimeTypedProperty&>(property).value()) return false;
      property.setType("dateTime");
      break;
    case BCTypedProperty::Kind::Other: return false;
  }
  const std::string* name = property.name() ? &*property.name() : nullptr;
  if (!name)
    property.setName(std::string());
  else if (platform::utf16Length(*name) > kMaxPropertyKeyLength)
    property.setName(validateBeaconPropertyName(*name));
  return true;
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

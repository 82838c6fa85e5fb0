/*
 * Turns a map of custom properties into a log. The JSON holds the base log's fields followed by
 * the properties, and the archive keeps the log type under its own key as well as the map.
 * serializeProperty gives the JSON for each value, and the properties field's writer collects
 * those results into an array, adding each name.
 */
#include "Beacon/Internals/Model/BCCustomPropertiesLog.h"

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

BCJSONObject BCCustomPropertiesLog::serializeProperty(const platform::Value& value) {
  BCJSONObject json = BCJSONObject::object();
  // A cleared property gets a type and no value.
  if (value.isNull()) {
    json["type"] = "clear";
  } else if (const auto* flag = value.asBool()) {
    json["type"] = "boolean";
    json["value"] = *flag;
  } else if (const auto* number = value.asInt()) {
    json["type"] = "number";
    json["value"] = *number;
  } else if (const auto* unsignedNumber = value.asUInt()) {
    json["type"] = "number";
    json["value"] = *unsignedNumber;
  } else if (const auto* real = value.asDouble()) {
    json["type"] = "number";
    json["value"] = *real;
  } else if (const auto* date = value.asDate()) {
    json["type"] = "dateTime";
    json["value"] = BCUtility::dateToISO8601(*date);
  } else if (const auto* text = value.asString()) {
    json["type"] = "string";
    json["value"] = *text;
  } else {
    // A null object tells the caller to leave this property out.
    return BCJSONObject();
  }
  return json;
}

BCFields<BCCustomPropertiesLog> BCCustomPropertiesLog::fields() {
  static constexpr BCField<BCCustomPropertiesLog> kFields[] = {
      // A second copy of the log's type, kept in the archive under this key; it is read back only
      // when present.
      BCStoredOnly<BCCustomPropertiesLog>(
          "customProperties",
          [](const BCCustomPropertiesLog& log, const char* key, platform::KeyedArchiver& out) {
            out.encode(key, log.type());
          },
          [](BCCustomPropertiesLog& log, const char* key, platform::KeyedUnarchiver& in) {
            // When the key is absent, the type set by the constructor stays.
            if (auto type = in.decodeString(key)) log.setType(std::move(type));
          }),
      // Sent as an array of one object per property, in key order; a value of no known kind is
      // left out.
      BCWrittenToJSONBy(BCFieldOf<&BCCustomPropertiesLog::properties_>("properties"),
                        [](const BCCustomPropertiesLog& log, const char* key, BCJSONObject& json) {
                          // With no map there is no "properties" key; an empty map gives an empty
                          // array.
                          if (!log.properties_) return;
                          BCJSONObject properties = BCJSONObject::array();
                          // For example, {"a": true, "b": cleared} gives
                          // [{"type":"boolean","value":true,"name":"a"},{"type":"clear","name":"b"}].
                          for (const auto& [name, value] : *log.properties_) {
                            auto property = serializeProperty(value);
                            if (property.is_null()) continue;
                            property["name"] = name;
                            properties.push_back(std::move(property));
                          }
                          json[key] = std::move(properties);
                        }),
  };
  return kFields;
}

BCJSONObject BCCustomPropertiesLog::serializeToDictionary() const {
  // Unlike the common-schema log, this JSON starts from the base log's JSON.
  BCJSONObject json = BCAbstractLog::serializeToDictionary();
  BCWriteFields(fields(), *this, json);
  return json;
}

// Cleared properties count here, so a log that holds only clears is still valid.
bool BCCustomPropertiesLog::isValid() const { return BCAbstractLog::isValid() && properties_ && !properties_->empty(); }

bool BCCustomPropertiesLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCCustomPropertiesLog*>(&other);
  return log != nullptr && BCAbstractLog::isEqual(other) && BCFieldsEqual(fields(), *this, *log);
}

void BCCustomPropertiesLog::encode(platform::KeyedArchiver& out) const {
  BCAbstractLog::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCCustomPropertiesLog::decode(platform::KeyedUnarchiver& in) {
  BCAbstractLog::decode(in);
  BCDecodeFields(fields(), *this, in);
}

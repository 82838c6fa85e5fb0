#include "Beacon/Internals/Model/BCCustomPropertiesLog.h"

#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/data/json.h"

BCJSONObject BCCustomPropertiesLog::serializeProperty(const platform::Value& value) {
  BCJSONObject json = BCJSONObject::object();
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
    return BCJSONObject();
  }
  return json;
}

BCJSONObject BCCustomPropertiesLog::serializeToDictionary() const {
  BCJSONObject json = BCAbstractLog::serializeToDictionary();
  if (properties_) {
    BCJSONObject properties = BCJSONObject::array();
    for (const auto& [key, value] : *properties_) {
      auto property = serializeProperty(value);
      if (property.is_null()) continue;
      property["name"] = key;
      properties.push_back(std::move(property));
    }
    json["properties"] = std::move(properties);
  }
  return json;
}

bool BCCustomPropertiesLog::isValid() const { return BCAbstractLog::isValid() && properties_ && !properties_->empty(); }

bool BCCustomPropertiesLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCCustomPropertiesLog*>(&other);
  return log != nullptr && BCAbstractLog::isEqual(other) && properties_ == log->properties_;
}

void BCCustomPropertiesLog::encode(platform::KeyedArchiver& out) const {
  BCAbstractLog::encode(out);
  out.encode("customProperties", type());
  if (properties_) {
    platform::ValueDictionary properties(properties_->begin(), properties_->end());
    out.encode("properties", platform::Value(std::move(properties)));
  }
}

void BCCustomPropertiesLog::decode(platform::KeyedUnarchiver& in) {
  BCAbstractLog::decode(in);
  if (auto type = in.decodeString("customProperties")) setType(std::move(type));
  properties_.reset();
  if (auto stored = in.decodeValue("properties")) {
    if (const auto* dictionary = stored->asDictionary())
      properties_ = BCCustomProperties::Properties(dictionary->begin(), dictionary->end());
    else
      in.fail("field \"properties\" is not a dictionary");
  }
}

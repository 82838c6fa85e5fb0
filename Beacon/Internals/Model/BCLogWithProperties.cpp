#include "Beacon/Internals/Model/BCLogWithProperties.h"

#include "platform/data/json.h"

namespace {
constexpr const char* kProperties = "properties";
}

bool BCLogWithProperties::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCLogWithProperties*>(&other);
  return log != nullptr && BCAbstractLog::isEqual(other) && properties_ == log->properties_;
}

BCJSONObject BCLogWithProperties::serializeToDictionary() const {
  BCJSONObject json = BCAbstractLog::serializeToDictionary();
  if (properties_ && !properties_->empty()) {
    BCJSONObject properties = BCJSONObject::object();
    for (const auto& [key, value] : *properties_) properties[key] = value;
    json[kProperties] = std::move(properties);
  }
  return json;
}

void BCLogWithProperties::encode(platform::KeyedArchiver& out) const {
  BCAbstractLog::encode(out);
  if (!properties_) return;
  platform::ValueDictionary properties;
  for (const auto& [key, value] : *properties_) properties.emplace(key, value);
  out.encode(kProperties, platform::Value(std::move(properties)));
}

void BCLogWithProperties::decode(platform::KeyedUnarchiver& in) {
  BCAbstractLog::decode(in);
  properties_.reset();
  auto stored = in.decodeValue(kProperties);
  if (!stored) return;
  const auto* dictionary = stored->asDictionary();
  if (dictionary == nullptr) {
    in.fail("field \"properties\" is not a dictionary");
    return;
  }
  Properties properties;
  for (const auto& [key, value] : *dictionary) {
    const auto* text = value.asString();
    if (text == nullptr) {
      in.fail("property \"" + key + "\" is not a string");
      return;
    }
    properties.emplace(key, *text);
  }
  properties_ = std::move(properties);
}

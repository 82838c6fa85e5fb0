#include "BeaconAnalytics/Model/BCLogWithNameAndProperties.h"
#include "platform/data/json.h"

namespace {
constexpr const char* kName = "name";
}

BCJSONObject BCLogWithNameAndProperties::serializeToDictionary() const {
  BCJSONObject json = BCLogWithProperties::serializeToDictionary();
  if (name_) json[kName] = *name_;
  return json;
}

bool BCLogWithNameAndProperties::isValid() const { return BCLogWithProperties::isValid() && name_.has_value(); }

bool BCLogWithNameAndProperties::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCLogWithNameAndProperties*>(&other);
  return log != nullptr && BCLogWithProperties::isEqual(other) && name_ == log->name_;
}

void BCLogWithNameAndProperties::encode(platform::KeyedArchiver& out) const {
  BCLogWithProperties::encode(out);
  out.encode(kName, name_);
}

void BCLogWithNameAndProperties::decode(platform::KeyedUnarchiver& in) {
  BCLogWithProperties::decode(in);
  name_ = in.decodeString(kName);
}

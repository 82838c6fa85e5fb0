#include "BeaconAnalytics/Model/BCEventLog.h"
#include "platform/data/json.h"

namespace {
constexpr const char* kId = "id";
constexpr const char* kTypedProperties = "typedProperties";
}  // namespace

const std::map<std::string, int>& BCEventLog::metadataTypeIdMapping() {
  static const std::map<std::string, int> mapping{{"long", 4}, {"double", 6}, {"dateTime", 9}};
  return mapping;
}

BCJSONObject BCEventLog::serializeToDictionary() const {
  BCJSONObject json = BCLogWithNameAndProperties::serializeToDictionary();
  if (eventId_) json[kId] = *eventId_;
  if (typedProperties_) json[kTypedProperties] = typedProperties_->serializeToArray();
  return json;
}

bool BCEventLog::isValid() const { return BCLogWithNameAndProperties::isValid() && eventId_.has_value(); }

bool BCEventLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCEventLog*>(&other);
  return log != nullptr && BCLogWithNameAndProperties::isEqual(other) && eventId_ == log->eventId_;
}

void BCEventLog::encode(platform::KeyedArchiver& out) const {
  BCLogWithNameAndProperties::encode(out);
  out.encode(kId, eventId_);
  out.encode(kTypedProperties, typedProperties_);
}

void BCEventLog::decode(platform::KeyedUnarchiver& in) {
  BCLogWithNameAndProperties::decode(in);
  eventId_ = in.decodeString(kId);
  typedProperties_ = in.decodeObject<BCEventProperties>(kTypedProperties);
}

#include "Beacon/Internals/Model/BCTypedProperty.h"

#include "Beacon/Internals/Model/BCModelHelpers.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/data/json.h"

namespace {
constexpr const char* kName = "name";
constexpr const char* kValue = "value";
}  // namespace

BCJSONObject BCTypedProperty::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  if (type_) json[kBCJSONKeyType] = *type_;
  if (name_) json[kName] = *name_;
  return json;
}

bool BCTypedProperty::isEqual(const BCTypedProperty& other) const { return type_ == other.type_; }

void BCTypedProperty::encode(platform::KeyedArchiver& out) const {
  out.encode(kBCJSONKeyType, type_);
  out.encode(kName, name_);
}

void BCTypedProperty::decode(platform::KeyedUnarchiver& in) {
  type_ = in.decodeString(kBCJSONKeyType);
  name_ = in.decodeString(kName);
}

// ---- string ----

BCJSONObject BCStringTypedProperty::serializeToDictionary() const {
  BCJSONObject json = BCTypedProperty::serializeToDictionary();
  if (value_) json[kValue] = *value_;
  return json;
}

bool BCStringTypedProperty::isEqual(const BCTypedProperty& other) const {
  const auto* typed = dynamic_cast<const BCStringTypedProperty*>(&other);
  return typed != nullptr && BCTypedProperty::isEqual(other) && value_ == typed->value_;
}

void BCStringTypedProperty::encode(platform::KeyedArchiver& out) const {
  BCTypedProperty::encode(out);
  out.encode(kValue, value_);
}

void BCStringTypedProperty::decode(platform::KeyedUnarchiver& in) {
  BCTypedProperty::decode(in);
  value_ = in.decodeString(kValue);
}

// ---- boolean ----

BCJSONObject BCBooleanTypedProperty::serializeToDictionary() const {
  BCJSONObject json = BCTypedProperty::serializeToDictionary();
  json[kValue] = value_;
  return json;
}

bool BCBooleanTypedProperty::isEqual(const BCTypedProperty& other) const {
  const auto* typed = dynamic_cast<const BCBooleanTypedProperty*>(&other);
  return typed != nullptr && BCTypedProperty::isEqual(other) && value_ == typed->value_;
}

void BCBooleanTypedProperty::encode(platform::KeyedArchiver& out) const {
  BCTypedProperty::encode(out);
  out.encode(kValue, platform::Value(value_));
}

void BCBooleanTypedProperty::decode(platform::KeyedUnarchiver& in) {
  BCTypedProperty::decode(in);
  value_ = in.decodeBool(kValue).value_or(false);
}

// ---- long ----

BCJSONObject BCLongTypedProperty::serializeToDictionary() const {
  BCJSONObject json = BCTypedProperty::serializeToDictionary();
  json[kValue] = value_;
  return json;
}

bool BCLongTypedProperty::isEqual(const BCTypedProperty& other) const {
  const auto* typed = dynamic_cast<const BCLongTypedProperty*>(&other);
  return typed != nullptr && BCTypedProperty::isEqual(other) && value_ == typed->value_;
}

void BCLongTypedProperty::encode(platform::KeyedArchiver& out) const {
  BCTypedProperty::encode(out);
  out.encode(kValue, platform::Value(value_));
}

void BCLongTypedProperty::decode(platform::KeyedUnarchiver& in) {
  BCTypedProperty::decode(in);
  value_ = in.decodeInt64(kValue).value_or(0);
}

// ---- double ----

BCJSONObject BCDoubleTypedProperty::serializeToDictionary() const {
  BCJSONObject json = BCTypedProperty::serializeToDictionary();
  json[kValue] = value_;
  return json;
}

bool BCDoubleTypedProperty::isEqual(const BCTypedProperty& other) const {
  const auto* typed = dynamic_cast<const BCDoubleTypedProperty*>(&other);
  return typed != nullptr && BCTypedProperty::isEqual(other) && value_ == typed->value_;
}

void BCDoubleTypedProperty::encode(platform::KeyedArchiver& out) const {
  BCTypedProperty::encode(out);
  out.encode(kValue, platform::Value(value_));
}

void BCDoubleTypedProperty::decode(platform::KeyedUnarchiver& in) {
  BCTypedProperty::decode(in);
  value_ = in.decodeDouble(kValue).value_or(0);
}

// ---- date-time ----

BCJSONObject BCDateTimeTypedProperty::serializeToDictionary() const {
  BCJSONObject json = BCTypedProperty::serializeToDictionary();
  if (value_) json[kValue] = BCUtility::dateToISO8601(*value_);
  return json;
}

bool BCDateTimeTypedProperty::isEqual(const BCTypedProperty& other) const {
  const auto* typed = dynamic_cast<const BCDateTimeTypedProperty*>(&other);
  return typed != nullptr && BCTypedProperty::isEqual(other) && value_ == typed->value_;
}

void BCDateTimeTypedProperty::encode(platform::KeyedArchiver& out) const {
  BCTypedProperty::encode(out);
  out.encode(kValue, value_);
}

void BCDateTimeTypedProperty::decode(platform::KeyedUnarchiver& in) {
  BCTypedProperty::decode(in);
  value_ = in.decodeDate(kValue);
}

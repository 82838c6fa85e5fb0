#include "BeaconAnalytics/Model/BCEventProperties.h"

#include <cmath>

#include "Beacon/Internals/Util/BCLogger.h"
#include "BeaconAnalytics/Model/BCAnalyticsConstants.h"
#include "Beacon/Internals/Model/BCRecordFieldKinds.h"
#include "platform/data/json.h"

namespace {

template <typename Property, typename Value>
std::shared_ptr<BCTypedProperty> make(const std::string& key, Value value) {
  auto property = std::make_shared<Property>();
  property->setName(key);
  property->setValue(std::move(value));
  return property;
}
}  // namespace

bool BCTypedPropertyIsSendable(const BCTypedProperty& property) {
  if (const auto* d = dynamic_cast<const BCDoubleTypedProperty*>(&property)) return std::isfinite(d->value());
  return true;
}

BCEventProperties::BCEventProperties(const std::map<std::string, std::string>& strings) {
  for (const auto& [key, value] : strings)
    properties_[key] = make<BCStringTypedProperty>(key, std::optional<std::string>(value));
}

BCEventProperties::BCEventProperties(const BCEventProperties& other) : properties_(other.properties()) {}

bool BCEventProperties::validateKey(const std::optional<std::string>& key) {
  if (key) return true;
  BCLogError(kBCAnalyticsLogTag, "Key cannot be null. Property will not be added.");
  return false;
}

template <typename T>
bool BCEventProperties::validateValue(const std::optional<T>& value) {
  if (value) return true;
  BCLogError(kBCAnalyticsLogTag, "Value cannot be null. Property will not be added.");
  return false;
}

void BCEventProperties::store(const std::string& key, std::shared_ptr<BCTypedProperty> property) {
  std::lock_guard<std::mutex> lock(mutex_);
  properties_[key] = std::move(property);
}

BCEventProperties& BCEventProperties::setString(const std::optional<std::string>& value,
                                                const std::optional<std::string>& key) {
  if (validateKey(key) && validateValue(value)) store(*key, make<BCStringTypedProperty>(*key, value));
  return *this;
}

BCEventProperties& BCEventProperties::setDouble(double value, const std::optional<std::string>& key) {
  if (!validateKey(key)) return *this;
  if (!std::isfinite(value)) {
    BCLogError(kBCAnalyticsLogTag,
               "Double value for property '" + *key + "' must be finite (cannot be INFINITY or NAN).");
    return *this;
  }
  store(*key, make<BCDoubleTypedProperty>(*key, value));
  return *this;
}

BCEventProperties& BCEventProperties::setInt64(std::int64_t value, const std::optional<std::string>& key) {
  if (validateKey(key)) store(*key, make<BCLongTypedProperty>(*key, value));
  return *this;
}

BCEventProperties& BCEventProperties::setBool(bool value, const std::optional<std::string>& key) {
  if (validateKey(key)) store(*key, make<BCBooleanTypedProperty>(*key, value));
  return *this;
}

BCEventProperties& BCEventProperties::setDate(const std::optional<platform::Date>& value,
                                              const std::optional<std::string>& key) {
  if (validateKey(key) && validateValue(value)) store(*key, make<BCDateTimeTypedProperty>(*key, value));
  return *this;
}

BCEventProperties::Map BCEventProperties::properties() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return properties_;
}

std::vector<std::shared_ptr<BCTypedProperty>> BCEventProperties::copiedProperties() const {
  std::vector<std::shared_ptr<BCTypedProperty>> copies;
  std::lock_guard<std::mutex> lock(mutex_);
  copies.reserve(properties_.size());
  for (const auto& [key, property] : properties_) copies.push_back(property ? property->copy() : nullptr);
  return copies;
}

void BCEventProperties::setProperties(Map properties) {
  std::lock_guard<std::mutex> lock(mutex_);
  properties_ = std::move(properties);
}

void BCEventProperties::removeProperty(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  properties_.erase(key);
}

std::shared_ptr<BCTypedProperty> BCEventProperties::propertyForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = properties_.find(key);
  return it == properties_.end() ? nullptr : it->second;
}

std::size_t BCEventProperties::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return properties_.size();
}

bool BCEventProperties::isEmpty() const { return count() == 0; }

BCJSONObject BCEventProperties::serializeToArray() const {
  BCJSONObject array = BCJSONObject::array();
  for (const auto& [key, property] : properties()) {
    if (!property || !BCTypedPropertyIsSendable(*property)) continue;
    array.push_back(property->serializeToDictionary());
  }
  return array;
}

void BCEventProperties::mergeEventProperties(const BCEventProperties& other) {
  if (&other == this) return;
  auto incoming = other.properties();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, property] : incoming) properties_[key] = std::move(property);
}

BCFields<BCEventProperties> BCEventProperties::fields() {
  static constexpr BCField<BCEventProperties> kFields[] = {
      // Read and replaced through the set's lock; a property stored as null is dropped when read.
      BCFieldThrough<&BCEventProperties::properties, &BCEventProperties::setProperties, BCJSONForm::NotSent>(
          "properties"),
  };
  return kFields;
}

bool BCEventProperties::isEqual(const BCEventProperties& other) const {
  return &other == this || BCFieldsEqual(fields(), *this, other);
}

void BCEventProperties::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCEventProperties::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

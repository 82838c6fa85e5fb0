/*
 * Keeps an event's typed properties in a key-ordered map behind a mutex, held through a shared_ptr
 * that copies of the set share. A change first goes through ownMapLocked, which replaces the map
 * with deep copies of its properties whenever its use count shows another holder. Calls that let
 * property objects leave or enter the set (properties, propertyForKey, setProperties,
 * mergeEventProperties) set propertiesHeldOutside_. That flag makes the copy constructor copy the
 * map's entries instead of sharing the map, and makes sharedSnapshotIf refuse. Equality and
 * archiving both go through the single field declared in fields().
 */
#include "BeaconAnalytics/Model/BCEventProperties.h"

#include <atomic>
#include <cmath>

#include "Beacon/Internals/Util/BCLogger.h"
#include "BeaconAnalytics/Model/BCAnalyticsConstants.h"
#include "Beacon/Internals/Model/BCRecordFieldKinds.h"
#include "platform/data/json.h"

namespace {

// Sets the name equal to the key, so that for properties made here the name and the map key always
// agree.
template <typename Property, typename Value>
std::shared_ptr<BCTypedProperty> make(const std::string& key, Value value) {
  auto property = std::make_shared<Property>();
  property->setName(key);
  property->setValue(std::move(value));
  return property;
}
}  // namespace

bool BCTypedPropertyIsSendable(const BCTypedProperty& property) {
  // Only doubles can be unsendable.
  if (const auto* d = dynamic_cast<const BCDoubleTypedProperty*>(&property)) return std::isfinite(d->value());
  return true;
}

// properties_ is never null from construction on.
BCEventProperties::BCEventProperties() : properties_(std::make_shared<Map>()) {}

// Stores every entry as it is, with no key or value check.
BCEventProperties::BCEventProperties(const std::map<std::string, std::string>& strings) : BCEventProperties() {
  for (const auto& [key, value] : strings)
    (*properties_)[key] = make<BCStringTypedProperty>(key, std::optional<std::string>(value));
}

// Locks only the other set; when objects are not held outside, both sets point at one map until
// either changes it.
BCEventProperties::BCEventProperties(const BCEventProperties& other) {
  std::lock_guard<std::mutex> lock(other.mutex_);
  if (other.propertiesHeldOutside_) {
    // Objects someone else may change: the entries are copied, the objects shared, as before.
    properties_ = std::make_shared<Map>(*other.properties_);
    propertiesHeldOutside_ = true;
  } else {
    properties_ = other.properties_;
  }
}

bool BCEventProperties::mapSharedLocked() const {
  // A count above one means another set, or a holder of sharedMap, still reads this map.
  if (properties_.use_count() > 1) return true;
  // The other holders' last reads of the map happen before their release of it.
  std::atomic_thread_fence(std::memory_order_acquire);
  return false;
}

BCEventProperties::Map& BCEventProperties::ownMapLocked() const {
  if (mapSharedLocked()) {
    // Copies each property with copy() and keeps null entries null; emplace_hint at end() is cheap
    // because the source is already sorted.
    auto own = std::make_shared<Map>();
    for (const auto& [key, property] : *properties_)
      own->emplace_hint(own->end(), key, property ? property->copy() : nullptr);
    // Only this set moves to the new map; the other holders keep the old one unchanged.
    properties_ = std::move(own);
  }
  return *properties_;
}

// Only an absent key is refused; an empty string is accepted.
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

// Replaces any entry already under the key.
void BCEventProperties::store(const std::string& key, std::shared_ptr<BCTypedProperty> property) {
  std::lock_guard<std::mutex> lock(mutex_);
  ownMapLocked()[key] = std::move(property);
}

BCEventProperties& BCEventProperties::setString(const std::optional<std::string>& value,
                                                const std::optional<std::string>& key) {
  // The value is checked only when the key passes, so at most one error is logged.
  if (validateKey(key) && validateValue(value)) store(*key, make<BCStringTypedProperty>(*key, value));
  return *this;
}

BCEventProperties& BCEventProperties::setDouble(double value, const std::optional<std::string>& key) {
  if (!validateKey(key)) return *this;
  // NaN and both infinities are refused.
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
  // When the map is shared, this set takes deep copies first, so objects it hands out are not
  // reachable from other holders' maps.
  const Map& own = ownMapLocked();
  propertiesHeldOutside_ = true;
  return own;
}

std::shared_ptr<const BCEventProperties::Map> BCEventProperties::sharedMap() const {
  // While the caller holds it, a change to the set copies the map first (it is shared).
  std::lock_guard<std::mutex> lock(mutex_);
  return properties_;
}

BCEventProperties::Map BCEventProperties::propertiesForReading() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes neither ownership nor the flag; the caller shares the objects and must not change them.
  return *properties_;
}

std::shared_ptr<BCEventProperties> BCEventProperties::sharedSnapshotIf(bool (*acceptable)(const Map&)) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A shared snapshot would see later changes to objects held outside, so none is made then.
  if (propertiesHeldOutside_ || !acceptable(*properties_)) return nullptr;
  return std::make_shared<BCEventProperties>(SharingTag{}, properties_);
}

std::vector<std::shared_ptr<BCTypedProperty>> BCEventProperties::copiedProperties() const {
  std::vector<std::shared_ptr<BCTypedProperty>> copies;
  std::lock_guard<std::mutex> lock(mutex_);
  copies.reserve(properties_->size());
  for (const auto& [key, property] : *properties_) copies.push_back(property ? property->copy() : nullptr);
  return copies;
}

void BCEventProperties::setProperties(Map properties) {
  std::lock_guard<std::mutex> lock(mutex_);
  properties_ = std::make_shared<Map>(std::move(properties));
  propertiesHeldOutside_ = true;  // the caller may keep the objects it gave
}

void BCEventProperties::removeProperty(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An absent key returns before ownMapLocked, so a shared map is not copied for no change.
  if (properties_->count(key) == 0) return;
  ownMapLocked().erase(key);
}

std::shared_ptr<BCTypedProperty> BCEventProperties::propertyForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (properties_->count(key) == 0) return nullptr;
  // at() finds the key because the deep copy keeps every key.
  propertiesHeldOutside_ = true;
  return ownMapLocked().at(key);
}

std::size_t BCEventProperties::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return properties_->size();
}

bool BCEventProperties::isEmpty() const { return count() == 0; }

BCJSONObject BCEventProperties::serializeToArray() const {
  BCJSONObject array = BCJSONObject::array();
  // Reads a copy taken under the lock, so serialising runs without the lock held; null entries are
  // skipped.
  for (const auto& [key, property] : propertiesForReading()) {
    if (!property || !BCTypedPropertyIsSendable(*property)) continue;
    array.push_back(property->serializeToDictionary());
  }
  return array;
}

void BCEventProperties::mergeEventProperties(const BCEventProperties& other) {
  if (&other == this) return;
  // The other set's lock is taken and released before this one's, so the two locks are never held
  // together.
  auto incoming = other.properties();
  std::lock_guard<std::mutex> lock(mutex_);
  Map& own = ownMapLocked();
  // Incoming entries replace this set's entries under the same keys.
  for (auto& [key, property] : incoming) own[key] = std::move(property);
  propertiesHeldOutside_ = true;  // shared with the other set now
}

BCFields<BCEventProperties> BCEventProperties::fields() {
  static constexpr BCField<BCEventProperties> kFields[] = {
      // Read and replaced through the set's lock; a property stored as null is dropped when read.
      // Archived (and measured, for every tracked event) from the map itself, not a copy of it.
      BCEncodedBy(BCFieldThrough<&BCEventProperties::propertiesForReading, &BCEventProperties::setProperties,
                                 BCJSONForm::NotSent>("properties"),
                  [](const BCEventProperties& set, const char* key, platform::KeyedArchiver& out) {
                    // Holding the shared map keeps it unchanged while it is encoded, without
                    // copying it.
                    out.encode(key, *set.sharedMap());
                  }),
  };
  return kFields;
}

bool BCEventProperties::isEqual(const BCEventProperties& other) const {
  return &other == this || BCFieldsEqual(fields(), *this, other);
}

void BCEventProperties::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCEventProperties::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

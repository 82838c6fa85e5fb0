#pragma once
// BCEventProperties: the typed properties of one event, one per key, each of one of five kinds
// (string, 64-bit integer, double, boolean, date). Every setter answers the set itself so that
// calls chain; a setter whose key or value is refused logs why and stores nothing.
//
//   BCEventProperties props;
//   props.setString("blue", "colour").setInt64(3, "count").setDouble(0.5, "ratio");
//
// The set locks itself, so one set may be filled on one thread and read on another.
//
// Copies share: a copy (and a tracked event's snapshot of the caller's set) holds the same map
// until either set changes it or hands a property object out; then that set takes a deep copy of
// its own first. A set whose property objects someone outside may hold (handed out by
// `properties()` or `propertyForKey()`, or given in by `setProperties()`) is copied entry by
// entry instead, as those objects may still change.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCRecordFields.h"
#include "Beacon/Internals/Model/BCSerializableObject.h"
#include "Beacon/Internals/Model/BCTypedProperty.h"

class BCEventProperties : public platform::Archivable {
 public:
  using Map = std::map<std::string, std::shared_ptr<BCTypedProperty>>;

  BCEventProperties();
  // One string property per entry, with no key or value check.
  explicit BCEventProperties(const std::map<std::string, std::string>& strings);
  BCEventProperties(const BCEventProperties& other);
  BCEventProperties& operator=(const BCEventProperties&) = delete;

  BCEventProperties& setString(const std::optional<std::string>& value, const std::optional<std::string>& key);
  BCEventProperties& setDouble(double value, const std::optional<std::string>& key);
  BCEventProperties& setInt64(std::int64_t value, const std::optional<std::string>& key);
  BCEventProperties& setBool(bool value, const std::optional<std::string>& key);
  BCEventProperties& setDate(const std::optional<platform::Date>& value, const std::optional<std::string>& key);

  // A snapshot of the map (the properties themselves are shared).
  Map properties() const;
  // The same, for reading only: the property objects must not be changed through it.
  Map propertiesForReading() const;
  // The map as it stands, shared and never changed in place while it is held (the property
  // objects must not be changed through it either).
  std::shared_ptr<const Map> sharedMap() const;
  // A set sharing this one's map, when no property object of it is held outside and `acceptable`
  // takes the map as it stands; otherwise none.
  std::shared_ptr<BCEventProperties> sharedSnapshotIf(bool (*acceptable)(const Map&)) const;
  // A copy of each property, in key order, that no one else holds (a null entry stays null).
  std::vector<std::shared_ptr<BCTypedProperty>> copiedProperties() const;
  // Replaces the map as it stands; entries are checked where they are used (validation and the
  // serialisers drop what cannot be sent).
  void setProperties(Map properties);
  // Removes the key's entry (a key not present changes nothing).
  void removeProperty(const std::string& key);
  // The property under the key, or none.
  std::shared_ptr<BCTypedProperty> propertyForKey(const std::string& key) const;
  std::size_t count() const;
  bool isEmpty() const;

  // Each property's JSON object, in key order. A double that is not finite has no JSON form
  // and is left out.
  BCJSONObject serializeToArray() const;
  // Copies every entry of the other set in, replacing entries under the same keys.
  void mergeEventProperties(const BCEventProperties& other);
  bool isEqual(const BCEventProperties& other) const;

  std::string className() const override { return "BCEventProperties"; }
  // Its one stored field, described once (BCRecordFields.h); its JSON is the array above.
  static BCFields<BCEventProperties> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

  // The key and value checks of the setters (an absent key or value is refused, with a message).
  static bool validateKey(const std::optional<std::string>& key);
  template <typename T>
  static bool validateValue(const std::optional<T>& value);

 private:
  struct SharingTag {};

 public:
  // Only for the set's own snapshots (the tag is private): a set on a map it shares.
  BCEventProperties(SharingTag, std::shared_ptr<Map> shared) : properties_(std::move(shared)) {}

 private:
  void store(const std::string& key, std::shared_ptr<BCTypedProperty> property);
  // The map, made this set's own first when it is shared (property objects copied too, so none
  // is ever reachable from two maps once one of them hands it out). Under the lock.
  Map& ownMapLocked() const;
  bool mapSharedLocked() const;

  mutable std::mutex mutex_;
  mutable std::shared_ptr<Map> properties_;  // never null; shared between copies until changed
  // Whether a property object of the map may be held outside the set.
  mutable bool propertiesHeldOutside_ = false;
};

// Whether a typed property can be sent as it stands (a double must be finite).
bool BCTypedPropertyIsSendable(const BCTypedProperty& property);

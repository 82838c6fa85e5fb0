#pragma once
// BCEventProperties: the typed properties of one event, one per key, each of one of five kinds
// (string, 64-bit integer, double, boolean, date). Every setter answers the set itself so that
// calls chain; a setter whose key or value is refused logs why and stores nothing.
//
//   BCEventProperties props;
//   props.setString("blue", "colour").setInt64(3, "count").setDouble(0.5, "ratio");
//
// The set locks itself, so one set may be filled on one thread and read on another.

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

  BCEventProperties() = default;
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
  void store(const std::string& key, std::shared_ptr<BCTypedProperty> property);

  mutable std::mutex mutex_;
  Map properties_;
};

// Whether a typed property can be sent as it stands (a double must be finite).
bool BCTypedPropertyIsSendable(const BCTypedProperty& property);

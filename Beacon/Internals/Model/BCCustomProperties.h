#pragma once
// The builder through which an application attaches named values (text, numbers, booleans,
// dates) to its telemetry, or clears them. Every key and value is checked when it is set; an
// invalid one leaves the properties unchanged and is only logged. Safe to fill from several
// threads.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/data/value.h"

class BCCustomProperties {
 public:
  // Key -> value; a Null value marks a cleared property.
  using Properties = std::map<std::string, platform::Value>;

  static constexpr std::size_t kMaxKeyLength = 128;    // UTF-16 units
  static constexpr std::size_t kMaxValueLength = 128;  // UTF-16 units
  static constexpr std::size_t kMaxProperties = 60;

  BCCustomProperties& setString(const std::optional<std::string>& value, const std::optional<std::string>& key);
  // Any number (integer or floating); booleans go through setBool.
  BCCustomProperties& setNumber(const std::optional<platform::Value>& number, const std::optional<std::string>& key);
  BCCustomProperties& setBool(bool value, const std::optional<std::string>& key);
  BCCustomProperties& setDate(const std::optional<platform::Date>& value, const std::optional<std::string>& key);
  // Stores the clear marker; only the key is checked.
  BCCustomProperties& clearPropertyForKey(const std::optional<std::string>& key);

  Properties propertiesImmutableCopy() const;

 private:
  void setObject(const std::optional<platform::Value>& value, const std::optional<std::string>& key);
  bool isValidKey(const std::optional<std::string>& key) const;  // with the lock held
  static bool isValidValue(const std::optional<platform::Value>& value);

  mutable std::mutex mutex_;
  Properties properties_;
};

/*
 * Checks and stores custom properties. Each typed setter passes its value to setObject, which
 * takes the mutex and stores the value only when isValidKey and then isValidValue pass. Clearing
 * skips the value check and stores a Null. A rejection is logged and leaves the map unchanged, and
 * each setter returns the builder so calls can be chained.
 */
#include "Beacon/Internals/Model/BCCustomProperties.h"

#include <cmath>

#include "Beacon/Internals/Util/BCLogger.h"
#include "platform/text/utf16.h"

namespace {

// This pattern is used only in the error messages; matchesKeyPattern does the actual check.
constexpr const char* kKeyPattern = "^[a-zA-Z][a-zA-Z0-9]*$";

// The key pattern above, checked directly: an ASCII letter, then ASCII letters and digits.
bool matchesKeyPattern(const std::string& key) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // An empty key fails here; the loop then checks the first letter again, which passes.
  if (key.empty() || !letter(key[0])) return false;
  for (char c : key)
    if (!letter(c) && !digit(c)) return false;
  return true;
}

}  // namespace

BCCustomProperties& BCCustomProperties::setString(const std::optional<std::string>& value,
                                                  const std::optional<std::string>& key) {
  // A missing value still goes to setObject, where isValidValue rejects it as null and logs the
  // error.
  setObject(value ? std::optional<platform::Value>(*value) : std::nullopt, key);
  return *this;
}

BCCustomProperties& BCCustomProperties::setNumber(const std::optional<platform::Value>& number,
                                                  const std::optional<std::string>& key) {
  // A value that is present but not a number is refused here; a missing one is refused later as
  // null.
  if (number && !number->isNumber()) {
    BCLogError(kBCLogTag, "Custom property value for \"" + key.value_or("") + "\" is not a number.");
    return *this;
  }
  setObject(number, key);
  return *this;
}

BCCustomProperties& BCCustomProperties::setBool(bool value, const std::optional<std::string>& key) {
  setObject(platform::Value(value), key);
  return *this;
}

BCCustomProperties& BCCustomProperties::setDate(const std::optional<platform::Date>& value,
                                                const std::optional<std::string>& key) {
  setObject(value ? std::optional<platform::Value>(*value) : std::nullopt, key);
  return *this;
}

BCCustomProperties& BCCustomProperties::clearPropertyForKey(const std::optional<std::string>& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The Null marker takes a slot, so cleared keys count toward kMaxProperties.
  if (isValidKey(key)) properties_[*key] = platform::Value();
  return *this;
}

BCCustomProperties::Properties BCCustomProperties::propertiesImmutableCopy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return properties_;
}

void BCCustomProperties::setObject(const std::optional<platform::Value>& value, const std::optional<std::string>& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The value is checked only after the key passes, so a bad key hides any error about the value.
  if (isValidKey(key) && isValidValue(value)) properties_[*key] = *value;
}

bool BCCustomProperties::isValidKey(const std::optional<std::string>& key) const {
  if (!key || !matchesKeyPattern(*key)) {
    BCLogError(kBCLogTag, "Custom property \"" + key.value_or("(null)") + "\" must match \"" + kKeyPattern + "\"");
    return false;
  }
  // A key that reaches this point is ASCII only, so its UTF-16 length equals its byte count.
  if (platform::utf16Length(*key) > kMaxKeyLength) {
    BCLogError(kBCLogTag, "Custom property \"" + *key + "\" length cannot be longer than \"" +
                              std::to_string(kMaxKeyLength) + "\" characters.");
    return false;
  }
  // Replacing an existing key does not grow the map, so it is allowed even at the limit.
  if (properties_.count(*key) != 0) {
    BCLogWarning(kBCLogTag, "Custom property \"" + *key + "\" is already set or cleared and will be overridden.");
    return true;
  }
  // Once 60 distinct keys are stored, a 61st is refused.
  if (properties_.size() < kMaxProperties) return true;
  BCLogError(kBCLogTag, "Custom properties cannot contain more than \"" + std::to_string(kMaxProperties) + "\" items.");
  return false;
}

bool BCCustomProperties::isValidValue(const std::optional<platform::Value>& value) {
  if (!value || value->isNull()) {
    BCLogError(kBCLogTag, "Custom property value cannot be null, did you mean to call clear?");
    return false;
  }
  if (const auto* text = value->asString()) {
    // Length is measured in UTF-16 units, so a character outside the Basic Multilingual Plane
    // counts as two.
    if (platform::utf16Length(*text) > kMaxValueLength) {
      BCLogError(kBCLogTag, "Custom property value length cannot be longer than \"" + std::to_string(kMaxValueLength) +
                                "\" characters.");
      return false;
    }
    return true;
  }
  // Booleans skip the finiteness test, and a number that does not convert to a double counts as 0
  // and passes.
  if (value->isNumber() && !value->isBool()) {
    if (!std::isfinite(value->toDouble().value_or(0))) {
      BCLogError(kBCLogTag, "Custom property value cannot be NaN or infinite.");
      return false;
    }
  }
  // Dates and any other kinds of value pass without further checks.
  return true;
}

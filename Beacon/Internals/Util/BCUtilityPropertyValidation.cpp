// Trims the string properties an application attaches to a log to what a log may carry.
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/text/utf16.h"

namespace {

// Once the result holds this many entries, the next property stops the loop with one warning, and
// every property after it is dropped.
constexpr std::size_t kMaxPropertiesPerLog = 20;
constexpr std::size_t kMaxPropertyKeyLength = 125;  // UTF-16 units
// This limit is measured in UTF-16 units, like the key limit, so a value of 126 units is cut down
// to its first 125 units.
constexpr std::size_t kMaxPropertyValueLength = 125;

}  // namespace

// The input is a std::map, so properties are visited in sorted key order, and the 20-entry cap
// keeps the first keys in that order rather than the first ones added; a null map gives an empty
// result with no warning.
std::map<std::string, std::string> BCUtility::validateProperties(
    const std::optional<std::map<std::string, std::string>>& properties, const std::string& logName,
    const std::string& logType) {
  std::map<std::string, std::string> result;
  if (!properties) return result;
  for (const auto& [key, value] : *properties) {
    // The check runs before each property is handled, so with 25 valid properties the 21st stops
    // the loop; skipped empty keys never count toward the cap.
    if (result.size() >= kMaxPropertiesPerLog) {
      BCLogWarning(kBCLogTag, BCStringWithFormat("%s '%s' : properties cannot contain more than %zu items. "
                                                 "Skipping other properties.",
                                                 logType.c_str(), logName.c_str(), kMaxPropertiesPerLog));
      return result;
    }
    if (key.empty()) {
      BCLogWarning(kBCLogTag, BCStringWithFormat("%s '%s' : a property key cannot be null or "
                                                 "empty. Property will be skipped.",
                                                 logType.c_str(), logName.c_str()));
      continue;
    }
    // Cuts never split a surrogate pair: a character straddling the limit is left out whole.
    std::string validKey = key;
    if (platform::utf16Length(key) > kMaxPropertyKeyLength) {
      BCLogWarning(kBCLogTag, BCStringWithFormat("%s '%s' : property %s : property key length cannot be longer "
                                                 "than %zu characters. Property key will be truncated.",
                                                 logType.c_str(), logName.c_str(), key.c_str(), kMaxPropertyKeyLength));
      // Two keys that share their first 125 units become the same validKey.
      validKey = platform::utf16Prefix(key, kMaxPropertyKeyLength);
    }
    std::string validValue = value;
    if (platform::utf16Length(value) > kMaxPropertyValueLength) {
      BCLogWarning(kBCLogTag,
                   BCStringWithFormat("%s '%s' : property '%s' : property value cannot be longer "
                                      "than %zu characters. Property value will be truncated.",
                                      logType.c_str(), logName.c_str(), validKey.c_str(), kMaxPropertyValueLength));
      validValue = platform::utf16Prefix(value, kMaxPropertyValueLength);
    }
    // operator[] replaces any value already stored under validKey, so when two truncated keys
    // collide, the one later in key order wins.
    result[validKey] = std::move(validValue);
  }
  return result;
}

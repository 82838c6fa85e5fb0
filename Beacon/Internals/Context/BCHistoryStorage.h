#pragma once
// Reading and writing a context's history array in the user defaults as one keyed archive.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCHistoryInfo.h"
#include "Beacon/Internals/Model/BCModelClasses.h"
#include "Beacon/Internals/Util/BCClock.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"

namespace BCHistoryStorage {

// The stored array under the key; none when absent or unreadable (a warning says which).
template <typename Record>
std::optional<std::vector<std::shared_ptr<Record>>> load(const std::string& key) {
  BCModelClasses::registerAll();
  auto stored = BCUserDefaults::shared().objectForKey(key);
  if (!stored) return std::nullopt;
  const auto* bytes = stored->asBytes();
  if (bytes == nullptr) {
    BCLogWarning(kBCLogTag, "Stored history \"" + key + "\" is not an archive; starting empty.");
    return std::nullopt;
  }
  auto records = platform::KeyedUnarchiver::unarchiveArray<Record>(*bytes);
  if (!records) {
    BCLogWarning(kBCLogTag,
                 "Stored history \"" + key + "\" is unreadable (" + records.error().description + "); starting empty.");
    return std::nullopt;
  }
  return std::move(records.value());
}

// Archives the array under the key; false (with a warning) when it cannot be archived.
template <typename Record>
bool store(const std::string& key, const std::vector<std::shared_ptr<Record>>& records) {
  auto bytes = platform::KeyedArchiver::archiveArray(records);
  if (!bytes) {
    BCLogWarning(kBCLogTag, "History \"" + key + "\" cannot be archived: " + bytes.error().description);
    return false;
  }
  BCUserDefaults::shared().setObject(platform::Value(std::move(bytes.value())), key);
  return true;
}

}  // namespace BCHistoryStorage

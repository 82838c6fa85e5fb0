#pragma once
// JSON helpers of the error-log records' serialisers. Kept out of BCErrorRecords.h so that only
// the files that build JSON pay for the JSON library.

#include <optional>

#include "BeaconCrashes/Model/BCErrorRecords.h"
#include "platform/data/json.h"

// Writes a field into a record's JSON only when it is present.
template <typename T>
void BCPutIfPresent(BCJSONObject& json, const char* key, const std::optional<T>& value) {
  if (value) json[key] = *value;
}

// A list of records as a JSON array (an absent record as an empty object).
template <typename T>
BCJSONObject BCRecordListJSON(const std::vector<std::shared_ptr<T>>& list) {
  BCJSONObject array = BCJSONObject::array();
  for (const auto& element : list) array.push_back(element ? element->serializeToDictionary() : BCJSONObject::object());
  return array;
}

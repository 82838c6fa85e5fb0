#pragma once
// The helpers every record shares to write its JSON members and compare its nested records. One
// copy for the whole library, so two files can never hold same-named helpers that a build
// compiling several files at once would mix up.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/BCSerializableObject.h"

// The key, in JSON and archive alike, a record keeps its kind under (a log's type, a typed
// property's value type).
inline constexpr const char* kBCJSONKeyType = "type";

// Writes the member only when the value is set; an unset field is left out, never null.
void BCPutIfSet(BCJSONObject& json, const char* key, const std::optional<std::string>& value);
void BCPutIfSet(BCJSONObject& json, const char* key, const std::optional<std::int64_t>& value);

// Writes a nested record's JSON; left out when there is no record or it has nothing to write.
void BCPutRecord(BCJSONObject& json, const char* key, const BCSerializableObject* record);

// Two optional nested records are the same when both are absent or both hold equal records.
template <typename Record>
bool BCSameRecord(const std::shared_ptr<Record>& a, const std::shared_ptr<Record>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

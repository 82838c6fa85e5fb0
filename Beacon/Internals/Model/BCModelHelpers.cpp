/*
 * Holds the small JSON writers shared by every record, each of which leaves a member out rather
 * than writing null.
 */
#include "Beacon/Internals/Model/BCModelHelpers.h"

#include "platform/data/json.h"

void BCPutIfSet(BCJSONObject& json, const char* key, const std::optional<std::string>& value) {
  if (value) json[key] = *value;
}

void BCPutIfSet(BCJSONObject& json, const char* key, const std::optional<std::int64_t>& value) {
  if (value) json[key] = *value;
}

void BCPutRecord(BCJSONObject& json, const char* key, const BCSerializableObject* record) {
  if (record == nullptr) return;
  auto value = record->serializeToDictionary();
  // A nested record whose JSON is null is left out, so the key never maps to null.
  if (!value.is_null()) json[key] = std::move(value);
}

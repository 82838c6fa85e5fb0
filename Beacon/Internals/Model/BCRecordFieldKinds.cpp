/*
 * Holds the out-of-line archive readers for the three container field kinds. Each first resets the
 * field, so a missing key reads as absent rather than as a stale value.
 */
#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

namespace bc_field_kinds {

void decodeTextMap(TextMap& value, const char* key, platform::KeyedUnarchiver& in) {
  value.reset();
  auto stored = in.decodeValue(key);
  if (!stored) return;
  const auto* dictionary = stored->asDictionary();
  // A stored value of the wrong shape marks the whole read as failed through in.fail and leaves
  // the field unset.
  if (dictionary == nullptr) return in.fail(std::string("field \"") + key + "\" is not a dictionary");
  std::map<std::string, std::string> texts;
  for (const auto& [name, entry] : *dictionary) {
    const auto* text = entry.asString();
    // A single entry that is not text fails the read, and the partly built map is discarded.
    if (text == nullptr) return in.fail("entry \"" + name + "\" of field \"" + key + "\" is not a string");
    texts.emplace(name, *text);
  }
  value = std::move(texts);
}

void decodeTextList(TextList& value, const char* key, platform::KeyedUnarchiver& in) {
  value.reset();
  auto stored = in.decodeValue(key);
  // A missing value or one that is not an array leaves the field absent without failing.
  if (!stored || stored->asArray() == nullptr) return;
  std::vector<std::string> texts;
  for (const auto& entry : *stored->asArray())
    if (const auto* text = entry.asString()) texts.push_back(*text);
  value = std::move(texts);
}

void decodeValueMap(ValueMap& value, const char* key, platform::KeyedUnarchiver& in) {
  value.reset();
  auto stored = in.decodeValue(key);
  if (!stored) return;
  if (const auto* dictionary = stored->asDictionary())
    value = *dictionary;
  else
    in.fail(std::string("field \"") + key + "\" is not a dictionary");
}

}  // namespace bc_field_kinds

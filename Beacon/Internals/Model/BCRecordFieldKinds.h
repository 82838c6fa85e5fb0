#pragma once
// How each kind of record member is written, read and compared, for the field tables of
// BCRecordFields.h. Included by the records' .cpp files only (it brings the JSON library).
//
// BCFieldOf<&Record::member>(key) makes the table entry of one member from its type:
//   optional text, integer, double, boolean  JSON: the value; archive: the value
//   optional point in time                   JSON: ISO 8601 text with milliseconds; archive: a date
//   optional bytes                           JSON: base64 text; archive: bytes
//   bool                                     always written; a missing archive entry reads as false
//   shared_ptr to a record                   JSON: its own object; archive: a nested record
//   optional list of records                 JSON: an array, a missing element as {}; archive: a list
//   optional map of texts                    JSON: an object; archive: a dictionary of texts
//   optional list of texts                   JSON: an array; archive: an array (entries that are
//                                            not texts are skipped when read)
// Every field except a bool is left out of both forms when absent, never written as null.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "Beacon/Internals/Model/BCModelHelpers.h"
#include "Beacon/Internals/Model/BCRecordFields.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/crypto/base64.h"
#include "platform/data/json.h"

// How a field appears in the JSON object, where a record differs from the rule of its type.
enum class BCJSONForm {
  Plain,        // the rule of the member's type
  UnlessEmpty,  // a present but empty map is left out as well
  Binary,       // bytes held as a JSON binary value (a record only ever read locally)
};

namespace bc_field_kinds {

template <typename T>
struct IsRecordPointer : std::false_type {};
template <typename T>
struct IsRecordPointer<std::shared_ptr<T>> : std::is_base_of<platform::Archivable, T> {};

template <typename T>
struct IsRecordList : std::false_type {};
template <typename T>
struct IsRecordList<std::optional<std::vector<std::shared_ptr<T>>>> : std::is_base_of<platform::Archivable, T> {};

using TextMap = std::optional<std::map<std::string, std::string>>;
using TextList = std::optional<std::vector<std::string>>;

template <typename T>
bool sameRecord(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  if (!a || !b) return !a && !b;
  if constexpr (requires { a->isEqual(*b); })
    return a->isEqual(*b);
  else
    return *a == *b;
}

template <typename T>
bool sameRecords(const std::optional<std::vector<std::shared_ptr<T>>>& a,
                 const std::optional<std::vector<std::shared_ptr<T>>>& b) {
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i)
    if (!sameRecord((*a)[i], (*b)[i])) return false;
  return true;
}

template <typename M, BCJSONForm Form>
void writeJSON(const M& value, const char* key, BCJSONObject& json) {
  if constexpr (std::is_same_v<M, bool>) {
    json[key] = value;
  } else if constexpr (IsRecordPointer<M>::value) {
    BCPutRecord(json, key, value.get());
  } else if constexpr (IsRecordList<M>::value) {
    if (!value) return;
    BCJSONObject array = BCJSONObject::array();
    for (const auto& element : *value)
      array.push_back(element ? element->serializeToDictionary() : BCJSONObject::object());
    json[key] = std::move(array);
  } else if constexpr (std::is_same_v<M, TextMap>) {
    if (!value || (Form == BCJSONForm::UnlessEmpty && value->empty())) return;
    BCJSONObject object = BCJSONObject::object();
    for (const auto& [name, text] : *value) object[name] = text;
    json[key] = std::move(object);
  } else if constexpr (std::is_same_v<M, std::optional<platform::Date>>) {
    if (value) json[key] = BCUtility::dateToISO8601(*value);
  } else if constexpr (std::is_same_v<M, std::optional<platform::Bytes>>) {
    if (!value) return;
    if constexpr (Form == BCJSONForm::Binary)
      json[key] = BCJSONObject::binary(*value);
    else
      json[key] = platform::base64Encode(std::span<const std::uint8_t>(*value));
  } else {
    if (value) json[key] = *value;
  }
}

template <typename M>
void encode(const M& value, const char* key, platform::KeyedArchiver& out) {
  if constexpr (std::is_same_v<M, bool>) {
    out.encode(key, platform::Value(value));
  } else if constexpr (IsRecordList<M>::value) {
    if (value) out.encode(key, *value);
  } else if constexpr (std::is_same_v<M, TextList>) {
    if (!value) return;
    platform::ValueArray texts;
    for (const auto& text : *value) texts.emplace_back(text);
    out.encode(key, platform::Value(std::move(texts)));
  } else if constexpr (std::is_same_v<M, TextMap>) {
    if (!value) return;
    platform::ValueDictionary map;
    for (const auto& [name, text] : *value) map.emplace(name, text);
    out.encode(key, platform::Value(std::move(map)));
  } else {
    out.encode(key, value);
  }
}

void decodeTextMap(TextMap& value, const char* key, platform::KeyedUnarchiver& in);
void decodeTextList(TextList& value, const char* key, platform::KeyedUnarchiver& in);

template <typename M>
void decode(M& value, const char* key, platform::KeyedUnarchiver& in) {
  if constexpr (std::is_same_v<M, bool>) {
    value = in.decodeBool(key).value_or(false);
  } else if constexpr (IsRecordPointer<M>::value) {
    value = in.decodeObject<typename M::element_type>(key);
  } else if constexpr (IsRecordList<M>::value) {
    value = in.decodeObjects<typename M::value_type::value_type::element_type>(key);
  } else if constexpr (std::is_same_v<M, TextMap>) {
    decodeTextMap(value, key, in);
  } else if constexpr (std::is_same_v<M, TextList>) {
    decodeTextList(value, key, in);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    value = in.decodeString(key);
  } else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) {
    value = in.decodeInt64(key);
  } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
    value = in.decodeUInt64(key);
  } else if constexpr (std::is_same_v<M, std::optional<double>>) {
    value = in.decodeDouble(key);
  } else if constexpr (std::is_same_v<M, std::optional<bool>>) {
    value = in.decodeBool(key);
  } else if constexpr (std::is_same_v<M, std::optional<platform::Date>>) {
    value = in.decodeDate(key);
  } else if constexpr (std::is_same_v<M, std::optional<platform::Bytes>>) {
    value = in.decodeBytes(key);
  } else {
    static_assert(!sizeof(M), "no field kind for this member type");
  }
}

template <typename M>
bool equal(const M& a, const M& b) {
  if constexpr (IsRecordPointer<M>::value)
    return sameRecord(a, b);
  else if constexpr (IsRecordList<M>::value)
    return sameRecords(a, b);
  else
    return a == b;
}

template <typename M>
bool present(const M& value) {
  if constexpr (std::is_same_v<M, bool>)
    return true;
  else if constexpr (IsRecordPointer<M>::value)
    return value != nullptr;
  else
    return value.has_value();
}

template <typename Pointer>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

}  // namespace bc_field_kinds

// The table entry of one data member, from its type (see the list at the top).
template <auto Member, BCJSONForm Form = BCJSONForm::Plain>
constexpr BCField<typename bc_field_kinds::MemberOf<decltype(Member)>::Class> BCFieldOf(const char* key,
                                                                                        bool required = false) {
  using Record = typename bc_field_kinds::MemberOf<decltype(Member)>::Class;
  using M = typename bc_field_kinds::MemberOf<decltype(Member)>::Type;
  return {
      key,
      required,
      [](const Record& r, const char* k, BCJSONObject& json) {
        bc_field_kinds::writeJSON<M, Form>(r.*Member, k, json);
      },
      [](const Record& r, const char* k, platform::KeyedArchiver& out) {
        bc_field_kinds::encode<M>(r.*Member, k, out);
      },
      [](Record& r, const char* k, platform::KeyedUnarchiver& in) { bc_field_kinds::decode<M>(r.*Member, k, in); },
      [](const Record& a, const Record& b) { return bc_field_kinds::equal<M>(a.*Member, b.*Member); },
      [](const Record& r) { return bc_field_kinds::present<M>(r.*Member); },
  };
}

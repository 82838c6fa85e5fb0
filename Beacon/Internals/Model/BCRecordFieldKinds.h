#pragma once
// How each kind of record member is written, read and compared, for the field tables of
// BCRecordFields.h. Included by the records' .cpp files only (it brings the JSON library).
//
// BCFieldOf<&Record::member>(key) makes the table entry of one member from its type:
//   optional text, integer, double, boolean  JSON: the value; archive: the value
//   optional point in time                   JSON: ISO 8601 text with milliseconds; archive: a date
//   optional bytes                           JSON: base64 text; archive: bytes
//   bool, 64-bit integer, double             always written; a missing archive entry reads as false/0
//   shared_ptr to a record                   JSON: its own object; archive: a nested record
//   optional list of records                 JSON: an array, a missing element as {}; archive: a list
//   optional map of texts                    JSON: an object; archive: a dictionary of texts
//   optional list of texts                   JSON: an array; archive: an array (entries that are
//                                            not texts are skipped when read)
//   optional dictionary of values            JSON: an object; archive: a dictionary
//   map of names to records                  JSON: none of its own; archive: a map of records (an
//                                            empty one when absent; null entries dropped)
// Every field except a bool or a number is left out of both forms when absent, never written as
// null.
//
// BCFieldThrough<&Record::getter, &Record::setter>(key) does the same for a member a record keeps
// behind a lock: the table reads and replaces it only through the record's own accessors.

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
  NotSent,      // stored but never sent (or sent only in a form of the record's own)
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

template <typename T>
struct IsRecordMap : std::false_type {};
template <typename T>
struct IsRecordMap<std::map<std::string, std::shared_ptr<T>>> : std::is_base_of<platform::Archivable, T> {};

using TextMap = std::optional<std::map<std::string, std::string>>;
using TextList = std::optional<std::vector<std::string>>;
using ValueMap = std::optional<platform::ValueDictionary>;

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

template <typename T>
bool sameRecords(const std::map<std::string, std::shared_ptr<T>>& a,
                 const std::map<std::string, std::shared_ptr<T>>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, record] : a) {
    auto other = b.find(name);
    if (other == b.end() || !sameRecord(record, other->second)) return false;
  }
  return true;
}

template <typename M>
inline constexpr bool IsNumber =
    std::is_same_v<M, bool> || std::is_same_v<M, std::int64_t> || std::is_same_v<M, double>;

template <typename M, BCJSONForm Form>
void writeJSON(const M& value, const char* key, BCJSONObject& json) {
  if constexpr (IsNumber<M>) {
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
  } else if constexpr (std::is_same_v<M, ValueMap>) {
    if (!value) return;
    BCJSONObject object = BCJSONObject::object();
    for (const auto& [name, entry] : *value) object[name] = platform::toOrderedJson(entry);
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
  if constexpr (IsNumber<M>) {
    out.encode(key, platform::Value(value));
  } else if constexpr (IsRecordList<M>::value) {
    if (value) out.encode(key, *value);
  } else if constexpr (std::is_same_v<M, TextList>) {
    if (value) out.encodeTextList(key, *value);
  } else if constexpr (std::is_same_v<M, ValueMap>) {
    if (value) out.encode(key, platform::Value(*value));
  } else if constexpr (std::is_same_v<M, TextMap>) {
    if (value) out.encodeTextMap(key, *value);
  } else {
    out.encode(key, value);
  }
}

void decodeTextMap(TextMap& value, const char* key, platform::KeyedUnarchiver& in);
void decodeTextList(TextList& value, const char* key, platform::KeyedUnarchiver& in);
void decodeValueMap(ValueMap& value, const char* key, platform::KeyedUnarchiver& in);

template <typename M>
void decode(M& value, const char* key, platform::KeyedUnarchiver& in) {
  if constexpr (std::is_same_v<M, bool>) {
    value = in.decodeBool(key).value_or(false);
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    value = in.decodeInt64(key).value_or(0);
  } else if constexpr (std::is_same_v<M, double>) {
    value = in.decodeDouble(key).value_or(0);
  } else if constexpr (IsRecordPointer<M>::value) {
    value = in.decodeObject<typename M::element_type>(key);
  } else if constexpr (IsRecordList<M>::value) {
    value = in.decodeObjects<typename M::value_type::value_type::element_type>(key);
  } else if constexpr (IsRecordMap<M>::value) {
    value.clear();
    if (auto records = in.decodeObjectMap<typename M::mapped_type::element_type>(key))
      for (auto& [name, record] : *records)
        if (record) value.emplace(name, std::move(record));
  } else if constexpr (std::is_same_v<M, ValueMap>) {
    decodeValueMap(value, key, in);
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
  else if constexpr (IsRecordList<M>::value || IsRecordMap<M>::value)
    return sameRecords(a, b);
  else
    return a == b;
}

template <typename M>
bool present(const M& value) {
  if constexpr (IsNumber<M> || IsRecordMap<M>::value)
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

// A getter answering the member by value or by reference.
template <typename Pointer>
struct GetterOf;
template <typename C, typename M>
struct GetterOf<M (C::*)() const> {
  using Class = C;
  using Type = std::remove_cvref_t<M>;
};

template <typename Record, typename M, BCJSONForm Form, typename Read>
constexpr auto jsonWriter() {
  using Writer = void (*)(const Record&, const char*, BCJSONObject&);
  if constexpr (Form == BCJSONForm::NotSent)
    return Writer(nullptr);
  else
    return Writer(
        [](const Record& r, const char* k, BCJSONObject& json) { writeJSON<M, Form>(Read::get(r), k, json); });
}

template <typename Record, typename M, BCJSONForm Form, typename Access>
constexpr BCField<Record> field(const char* key, bool required) {
  return {
      key,
      required,
      jsonWriter<Record, M, Form, Access>(),
      [](const Record& r, const char* k, platform::KeyedArchiver& out) { encode<M>(Access::get(r), k, out); },
      [](Record& r, const char* k, platform::KeyedUnarchiver& in) { Access::decodeInto(r, k, in); },
      [](const Record& a, const Record& b) { return equal<M>(Access::get(a), Access::get(b)); },
      [](const Record& r) { return present<M>(Access::get(r)); },
  };
}

template <auto Member>
struct MemberAccess {
  using Record = typename MemberOf<decltype(Member)>::Class;
  using M = typename MemberOf<decltype(Member)>::Type;
  static const M& get(const Record& r) { return r.*Member; }
  static void decodeInto(Record& r, const char* key, platform::KeyedUnarchiver& in) { decode<M>(r.*Member, key, in); }
};

template <auto Getter, auto Setter>
struct AccessorAccess {
  using Record = typename GetterOf<decltype(Getter)>::Class;
  using M = typename GetterOf<decltype(Getter)>::Type;
  static M get(const Record& r) { return (r.*Getter)(); }
  static void decodeInto(Record& r, const char* key, platform::KeyedUnarchiver& in) {
    M value{};
    decode<M>(value, key, in);
    (r.*Setter)(std::move(value));
  }
};

}  // namespace bc_field_kinds

// The table entry of one data member, from its type (see the list at the top).
template <auto Member, BCJSONForm Form = BCJSONForm::Plain>
constexpr BCField<typename bc_field_kinds::MemberAccess<Member>::Record> BCFieldOf(const char* key,
                                                                                   bool required = false) {
  using Access = bc_field_kinds::MemberAccess<Member>;
  return bc_field_kinds::field<typename Access::Record, typename Access::M, Form, Access>(key, required);
}

// The table entry of a member read and replaced only through the record's accessors.
template <auto Getter, auto Setter, BCJSONForm Form = BCJSONForm::Plain>
constexpr BCField<typename bc_field_kinds::AccessorAccess<Getter, Setter>::Record> BCFieldThrough(
    const char* key, bool required = false) {
  using Access = bc_field_kinds::AccessorAccess<Getter, Setter>;
  return bc_field_kinds::field<typename Access::Record, typename Access::M, Form, Access>(key, required);
}

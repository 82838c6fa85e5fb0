#pragma once
// A record's fields, described once. Each record class lists its own fields in a table, in the
// order its JSON writes them; its JSON, its archive (both directions), its equality and the
// presence part of its validity are all derived from that one table, so a field cannot be
// written but not read, or stored but not compared.
//
//   // BCDevice.h
//   static BCFields<BCDevice> fields();
//   // BCDevice.cpp (BCRecordFieldKinds.h knows how each member type is written and read)
//   BCFields<BCDevice> BCDevice::fields() {
//     static constexpr BCField<BCDevice> kFields[] = {
//         BCFieldOf<&BCDevice::sdkName_>("sdkName", BCRequired),
//         BCFieldOf<&BCDevice::model_>("model"),
//     };
//     return kFields;
//   }
//   void BCDevice::encode(platform::KeyedArchiver& out) const {
//     BCWrapperSdk::encode(out);
//     BCEncodeFields(fields(), *this, out);
//   }
//
// A subclass lists only the fields it adds and runs its base first. This header is light: it
// declares the table and runs it; the JSON library and the per-type codecs stay in the records'
// .cpp files.

#include <span>
#include <type_traits>

#include "Beacon/Internals/Model/BCSerializableObject.h"

template <typename Record>
struct BCField {
  // The key in the JSON object and in the archive alike.
  const char* key;
  // Whether the record's validity asks for the field to be present.
  bool required;
  // Writes the field into the record's JSON (leaving it out when absent); null for a field that
  // is stored but never sent.
  void (*writeJSON)(const Record& record, const char* key, BCJSONObject& json);
  // Null, both of them, for a field that is sent but not stored (the record stores it elsewhere).
  void (*encode)(const Record& record, const char* key, platform::KeyedArchiver& out);
  void (*decode)(Record& record, const char* key, platform::KeyedUnarchiver& in);
  // Both absent, or both present and equal (nested records by their own equality); null for a
  // field that takes no part in the record's equality.
  bool (*equal)(const Record& a, const Record& b);
  // Null for a field the record's validity never asks for.
  bool (*present)(const Record& record);
};

template <typename Record>
using BCFields = std::span<const BCField<Record>>;

inline constexpr bool BCRequired = true;

// A field written into the JSON its own way (the archive, equality and presence keep the rules of
// its type).
template <typename Record>
constexpr BCField<Record> BCWrittenToJSONBy(
    BCField<Record> field, std::type_identity_t<void (*)(const Record&, const char*, BCJSONObject&)> writeJSON) {
  field.writeJSON = writeJSON;
  return field;
}

// A field carried and stored but left out of the record's equality.
template <typename Record>
constexpr BCField<Record> BCNotCompared(BCField<Record> field) {
  field.equal = nullptr;
  return field;
}

// A field archived its own way (JSON, equality and presence keep the rules of its type).
template <typename Record>
constexpr BCField<Record> BCEncodedBy(
    BCField<Record> field,
    std::type_identity_t<void (*)(const Record&, const char*, platform::KeyedArchiver&)> encode) {
  field.encode = encode;
  return field;
}

// A field read back from the archive its own way.
template <typename Record>
constexpr BCField<Record> BCDecodedBy(
    BCField<Record> field, std::type_identity_t<void (*)(Record&, const char*, platform::KeyedUnarchiver&)> decode) {
  field.decode = decode;
  return field;
}

// A field compared its own way.
template <typename Record>
constexpr BCField<Record> BCComparedBy(BCField<Record> field,
                                       std::type_identity_t<bool (*)(const Record&, const Record&)> equal) {
  field.equal = equal;
  return field;
}

// A member of the JSON that the record does not store under a key of its own (it writes a value
// the record keeps elsewhere, such as its base's timestamp under another name).
template <typename Record>
constexpr BCField<Record> BCSentOnly(const char* key, void (*writeJSON)(const Record&, const char*, BCJSONObject&)) {
  return {key, false, writeJSON, nullptr, nullptr, nullptr, nullptr};
}

// An archive entry the record keeps for older readers and never sends or compares (a copy of a
// value stored elsewhere).
template <typename Record>
constexpr BCField<Record> BCStoredOnly(const char* key,
                                       void (*encode)(const Record&, const char*, platform::KeyedArchiver&),
                                       void (*decode)(Record&, const char*, platform::KeyedUnarchiver&)) {
  return {key, false, nullptr, encode, decode, nullptr, nullptr};
}

template <typename Record>
void BCWriteFields(BCFields<Record> fields, const Record& record, BCJSONObject& json) {
  for (const auto& field : fields)
    if (field.writeJSON != nullptr) field.writeJSON(record, field.key, json);
}

template <typename Record>
void BCEncodeFields(BCFields<Record> fields, const Record& record, platform::KeyedArchiver& out) {
  for (const auto& field : fields)
    if (field.encode != nullptr) field.encode(record, field.key, out);
}

template <typename Record>
void BCDecodeFields(BCFields<Record> fields, Record& record, platform::KeyedUnarchiver& in) {
  for (const auto& field : fields)
    if (field.decode != nullptr) field.decode(record, field.key, in);
}

template <typename Record>
bool BCFieldsEqual(BCFields<Record> fields, const Record& a, const Record& b) {
  for (const auto& field : fields)
    if (field.equal != nullptr && !field.equal(a, b)) return false;
  return true;
}

template <typename Record>
bool BCRequiredFieldsPresent(BCFields<Record> fields, const Record& record) {
  for (const auto& field : fields)
    if (field.required && !field.present(record)) return false;
  return true;
}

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
  void (*encode)(const Record& record, const char* key, platform::KeyedArchiver& out);
  void (*decode)(Record& record, const char* key, platform::KeyedUnarchiver& in);
  // Both absent, or both present and equal (nested records by their own equality); null for a
  // field that takes no part in the record's equality.
  bool (*equal)(const Record& a, const Record& b);
  bool (*present)(const Record& record);
};

template <typename Record>
using BCFields = std::span<const BCField<Record>>;

inline constexpr bool BCRequired = true;

// A field written into the JSON its own way (the archive, equality and presence keep the rules of
// its type).
template <typename Record>
constexpr BCField<Record> BCWrittenToJSONBy(BCField<Record> field,
                                            void (*writeJSON)(const Record&, const char*, BCJSONObject&)) {
  field.writeJSON = writeJSON;
  return field;
}

// A field carried and stored but left out of the record's equality.
template <typename Record>
constexpr BCField<Record> BCNotCompared(BCField<Record> field) {
  field.equal = nullptr;
  return field;
}

template <typename Record>
void BCWriteFields(BCFields<Record> fields, const Record& record, BCJSONObject& json) {
  for (const auto& field : fields)
    if (field.writeJSON != nullptr) field.writeJSON(record, field.key, json);
}

template <typename Record>
void BCEncodeFields(BCFields<Record> fields, const Record& record, platform::KeyedArchiver& out) {
  for (const auto& field : fields) field.encode(record, field.key, out);
}

template <typename Record>
void BCDecodeFields(BCFields<Record> fields, Record& record, platform::KeyedUnarchiver& in) {
  for (const auto& field : fields) field.decode(record, field.key, in);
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

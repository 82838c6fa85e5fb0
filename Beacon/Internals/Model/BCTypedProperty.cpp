/*
 * Serialization, archiving and equality for typed properties, all driven by static field tables:
 * the base table holds the type word and name, and each of the five kinds adds one "value" entry.
 * A kind's JSON starts from the base's JSON and appends its value, and its archive is written and
 * read base first, then value. Equality asks for the same class, the base's check and equal
 * values. The kinds differ only in the value's C++ type and the type word their constructors set.
 */
#include "Beacon/Internals/Model/BCTypedProperty.h"

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

namespace {

// Every kind of typed property writes, stores and compares its value by one rule: its JSON is the
// base's members and "value", its archive the base's entries and "value".
template <typename Property>
BCJSONObject typedPropertyJSON(const Property& property) {
  // Qualified call so the base's version runs rather than this kind's override, which would
  // recurse; the base fields land first, then "value" is appended.
  BCJSONObject json = property.BCTypedProperty::serializeToDictionary();
  BCWriteFields(Property::fields(), property, json);
  return json;
}

template <typename Property>
bool typedPropertyEqual(const Property& property, const BCTypedProperty& other) {
  // Fails for any other class, e.g. a long property against a string one, which then counts as
  // unequal however their values compare.
  const auto* typed = dynamic_cast<const Property*>(&other);
  // The qualified base check compares the type word only; the name is marked not compared.
  return typed != nullptr && property.BCTypedProperty::isEqual(other) &&
         BCFieldsEqual(Property::fields(), property, *typed);
}

}  // namespace

BCFields<BCTypedProperty> BCTypedProperty::fields() {
  // Built once; the table's order is the order of JSON members, type before name.
  static constexpr BCField<BCTypedProperty> kFields[] = {
      BCFieldOf<&BCTypedProperty::type_>(kBCJSONKeyType),
      // Two properties with the same type and value are equal whatever their names.
      BCNotCompared(BCFieldOf<&BCTypedProperty::name_>("name")),
  };
  return kFields;
}

BCJSONObject BCTypedProperty::serializeToDictionary() const {
  // Starts as an empty object so a property with nothing set still serializes to {} rather than
  // null.
  BCJSONObject json = BCJSONObject::object();
  BCWriteFields(fields(), *this, json);
  return json;
}

// Compares only the base table, so it is also what each kind's equality reuses for type and name.
bool BCTypedProperty::isEqual(const BCTypedProperty& other) const { return BCFieldsEqual(fields(), *this, other); }

void BCTypedProperty::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCTypedProperty::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

// ---- string ----

BCFields<BCStringTypedProperty> BCStringTypedProperty::fields() {
  static constexpr BCField<BCStringTypedProperty> kFields[] = {BCFieldOf<&BCStringTypedProperty::value_>("value")};
  return kFields;
}

BCJSONObject BCStringTypedProperty::serializeToDictionary() const { return typedPropertyJSON(*this); }

bool BCStringTypedProperty::isEqual(const BCTypedProperty& other) const { return typedPropertyEqual(*this, other); }

// Base entries first, then the value, under distinct keys; decode reads in the same order so the
// two stay mirrored.
void BCStringTypedProperty::encode(platform::KeyedArchiver& out) const {
  BCTypedProperty::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCStringTypedProperty::decode(platform::KeyedUnarchiver& in) {
  BCTypedProperty::decode(in);
  BCDecodeFields(fields(), *this, in);
}

// ---- boolean ----

BCFields<BCBooleanTypedProperty> BCBooleanTypedProperty::fields() {
  // The boolean value is a plain bool, not optional, unlike the string and date-time kinds.
  static constexpr BCField<BCBooleanTypedProperty> kFields[] = {BCFieldOf<&BCBooleanTypedProperty::value_>("value")};
  return kFields;
}

BCJSONObject BCBooleanTypedProperty::serializeToDictionary() const { return typedPropertyJSON(*this); }

bool BCBooleanTypedProperty::isEqual(const BCTypedProperty& other) const { return typedPropertyEqual(*this, other); }

void BCBooleanTypedProperty::encode(platform::KeyedArchiver& out) const {
  BCTypedProperty::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCBooleanTypedProperty::decode(platform::KeyedUnarchiver& in) {
  BCTypedProperty::decode(in);
  BCDecodeFields(fields(), *this, in);
}

// ---- long ----

BCFields<BCLongTypedProperty> BCLongTypedProperty::fields() {
  // The value is a plain 64-bit integer; only "value" is added to the base's fields.
  static constexpr BCField<BCLongTypedProperty> kFields[] = {BCFieldOf<&BCLongTypedProperty::value_>("value")};
  return kFields;
}

BCJSONObject BCLongTypedProperty::serializeToDictionary() const { return typedPropertyJSON(*this); }

bool BCLongTypedProperty::isEqual(const BCTypedProperty& other) const { return typedPropertyEqual(*this, other); }

void BCLongTypedProperty::encode(platform::KeyedArchiver& out) const {
  BCTypedProperty::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCLongTypedProperty::decode(platform::KeyedUnarchiver& in) {
  BCTypedProperty::decode(in);
  BCDecodeFields(fields(), *this, in);
}

// ---- double ----

BCFields<BCDoubleTypedProperty> BCDoubleTypedProperty::fields() {
  static constexpr BCField<BCDoubleTypedProperty> kFields[] = {BCFieldOf<&BCDoubleTypedProperty::value_>("value")};
  return kFields;
}

BCJSONObject BCDoubleTypedProperty::serializeToDictionary() const { return typedPropertyJSON(*this); }

bool BCDoubleTypedProperty::isEqual(const BCTypedProperty& other) const { return typedPropertyEqual(*this, other); }

void BCDoubleTypedProperty::encode(platform::KeyedArchiver& out) const {
  BCTypedProperty::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCDoubleTypedProperty::decode(platform::KeyedUnarchiver& in) {
  BCTypedProperty::decode(in);
  BCDecodeFields(fields(), *this, in);
}

// ---- date-time ----

BCFields<BCDateTimeTypedProperty> BCDateTimeTypedProperty::fields() {
  static constexpr BCField<BCDateTimeTypedProperty> kFields[] = {BCFieldOf<&BCDateTimeTypedProperty::value_>("value")};
  return kFields;
}

BCJSONObject BCDateTimeTypedProperty::serializeToDictionary() const { return typedPropertyJSON(*this); }

bool BCDateTimeTypedProperty::isEqual(const BCTypedProperty& other) const { return typedPropertyEqual(*this, other); }

// Same base-then-value order as the other kinds, so a date-time archive has the same keys as any
// typed property plus "value".
void BCDateTimeTypedProperty::encode(platform::KeyedArchiver& out) const {
  BCTypedProperty::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCDateTimeTypedProperty::decode(platform::KeyedUnarchiver& in) {
  BCTypedProperty::decode(in);
  BCDecodeFields(fields(), *this, in);
}

/*
 * Adds a required "name" field to BCLogWithProperties: each override runs the base version first
 * and then applies this class's field list, so serialising, validity, equality and archiving cover
 * the base fields plus the name.
 */
#include "BeaconAnalytics/Model/BCLogWithNameAndProperties.h"

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

BCFields<BCLogWithNameAndProperties> BCLogWithNameAndProperties::fields() {
  static constexpr BCField<BCLogWithNameAndProperties> kFields[] = {
      BCFieldOf<&BCLogWithNameAndProperties::name_>("name", BCRequired),
  };
  return kFields;
}

BCJSONObject BCLogWithNameAndProperties::serializeToDictionary() const {
  BCJSONObject json = BCLogWithProperties::serializeToDictionary();
  BCWriteFields(fields(), *this, json);
  return json;
}

bool BCLogWithNameAndProperties::isValid() const {
  return BCLogWithProperties::isValid() && BCRequiredFieldsPresent(fields(), *this);
}

// A log that is not a named log is unequal before any field is compared.
bool BCLogWithNameAndProperties::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCLogWithNameAndProperties*>(&other);
  return log != nullptr && BCLogWithProperties::isEqual(other) && BCFieldsEqual(fields(), *this, *log);
}

void BCLogWithNameAndProperties::encode(platform::KeyedArchiver& out) const {
  BCLogWithProperties::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCLogWithNameAndProperties::decode(platform::KeyedUnarchiver& in) {
  BCLogWithProperties::decode(in);
  BCDecodeFields(fields(), *this, in);
}

/*
 * Extends the base log with a required id and exception. Each operation runs the base's step first
 * and then the one over this class's table, so the JSON holds the base's fields before its own,
 * and decoding reads the base's entries before this class's.
 */
#include "BeaconCrashes/Model/BCHandledErrorLog.h"

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

BCFields<BCHandledErrorLog> BCHandledErrorLog::fields() {
  static constexpr BCField<BCHandledErrorLog> kFields[] = {
      BCFieldOf<&BCHandledErrorLog::errorId>("id", BCRequired),
      BCFieldOf<&BCHandledErrorLog::exception>("exception", BCRequired),
  };
  return kFields;
}

BCJSONObject BCHandledErrorLog::serializeToDictionary() const {
  BCJSONObject json = BCLogWithProperties::serializeToDictionary();
  BCWriteFields(fields(), *this, json);
  return json;
}

bool BCHandledErrorLog::isValid() const {
  return BCLogWithProperties::isValid() && BCRequiredFieldsPresent(fields(), *this);
}

bool BCHandledErrorLog::isEqual(const BCLog& other) const {
  // A log of any other class is never equal; the cast is checked before the base comparison runs.
  const auto* log = dynamic_cast<const BCHandledErrorLog*>(&other);
  return log != nullptr && BCLogWithProperties::isEqual(other) && BCFieldsEqual(fields(), *this, *log);
}

void BCHandledErrorLog::encode(platform::KeyedArchiver& out) const {
  BCLogWithProperties::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCHandledErrorLog::decode(platform::KeyedUnarchiver& in) {
  BCLogWithProperties::decode(in);
  BCDecodeFields(fields(), *this, in);
}

/*
 * Serializes, compares and archives an event log by running its base class's step first. Each
 * method then passes the same two-field table, the event id and the typed properties, to the
 * matching shared field helper.
 */
#include "BeaconAnalytics/Model/BCEventLog.h"
#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

const std::map<std::string, int>& BCEventLog::metadataTypeIdMapping() {
  // Never destroyed: the telemetry's threads still archive events while static objects go at exit.
  static const auto* const mapping = new std::map<std::string, int>{{"long", 4}, {"double", 6}, {"dateTime", 9}};
  return *mapping;
}

BCFields<BCEventLog> BCEventLog::fields() {
  // Built once: "id" is required for isValid, and the typed properties' default JSON form is off
  // so only the writer below sends them.
  static constexpr BCField<BCEventLog> kFields[] = {
      BCFieldOf<&BCEventLog::eventId_>("id", BCRequired),
      // Sent as the array of the properties' own objects; takes no part in the log's equality.
      BCNotCompared(BCWrittenToJSONBy(BCFieldOf<&BCEventLog::typedProperties_, BCJSONForm::NotSent>("typedProperties"),
                                      [](const BCEventLog& log, const char* key, BCJSONObject& json) {
                                        // An absent property set writes no key at all.
                                        if (log.typedProperties_) json[key] = log.typedProperties_->serializeToArray();
                                      })),
  };
  return kFields;
}

BCJSONObject BCEventLog::serializeToDictionary() const {
  BCJSONObject json = BCLogWithNameAndProperties::serializeToDictionary();
  BCWriteFields(fields(), *this, json);
  return json;
}

bool BCEventLog::isValid() const {
  return BCLogWithNameAndProperties::isValid() && BCRequiredFieldsPresent(fields(), *this);
}

bool BCEventLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCEventLog*>(&other);
  // A log of another class is never equal, even with matching base fields; the cast also guards
  // the field comparison.
  return log != nullptr && BCLogWithNameAndProperties::isEqual(other) && BCFieldsEqual(fields(), *this, *log);
}

void BCEventLog::encode(platform::KeyedArchiver& out) const {
  BCLogWithNameAndProperties::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCEventLog::decode(platform::KeyedUnarchiver& in) {
  BCLogWithNameAndProperties::decode(in);
  BCDecodeFields(fields(), *this, in);
}

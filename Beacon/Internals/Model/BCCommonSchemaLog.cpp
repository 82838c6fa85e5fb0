/*
 * One field table drives this log's validity check, equality, JSON and archiving, so a field added
 * there reaches all four. The JSON is built from that table alone. Archiving writes the base log
 * first and then the table, and decoding reads them back in the same order.
 */
#include "Beacon/Internals/Model/BCCommonSchemaLog.h"

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

BCFields<BCCommonSchemaLog> BCCommonSchemaLog::fields() {
  // In the order of the JSON object. Of the log base only the timestamp is sent, as "time"; the
  // base stores it under its own key.
  static constexpr BCField<BCCommonSchemaLog> kFields[] = {
      BCFieldOf<&BCCommonSchemaLog::ver_>("ver", BCRequired),
      BCFieldOf<&BCCommonSchemaLog::name_>("name", BCRequired),
      BCSentOnly<BCCommonSchemaLog>("time",
                                    [](const BCCommonSchemaLog& log, const char* key, BCJSONObject& json) {
                                      // A log without a timestamp simply has no "time" key.
                                      if (auto time = log.timestamp()) json[key] = BCUtility::dateToISO8601(*time);
                                    }),
      BCFieldOf<&BCCommonSchemaLog::popSample_, BCJSONForm::NotSent>("popSample"),
      BCFieldOf<&BCCommonSchemaLog::iKey_>("iKey"),
      // Always stored; sent only when not 0.
      BCWrittenToJSONBy(BCFieldOf<&BCCommonSchemaLog::flags_>("flags"),
                        [](const BCCommonSchemaLog& log, const char* key, BCJSONObject& json) {
                          if (log.flags_ != 0) json[key] = log.flags_;
                        }),
      BCFieldOf<&BCCommonSchemaLog::cV_, BCJSONForm::NotSent>("cV"),
      BCFieldOf<&BCCommonSchemaLog::ext_>("ext"),
      BCFieldOf<&BCCommonSchemaLog::data_>("data"),
  };
  return kFields;
}

// Besides the fields marked required (ver and name), the base timestamp must be set.
bool BCCommonSchemaLog::isValid() const { return timestamp().has_value() && BCRequiredFieldsPresent(fields(), *this); }

bool BCCommonSchemaLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCCommonSchemaLog*>(&other);
  // A log of any other class is never equal, however closely its fields match.
  return log != nullptr && BCAbstractLog::isEqual(other) && BCFieldsEqual(fields(), *this, *log);
}

BCJSONObject BCCommonSchemaLog::serializeToDictionary() const {
  // The JSON starts from an empty object rather than from the base log's JSON, so base fields such
  // as type or sid never appear in it.
  BCJSONObject json = BCJSONObject::object();
  BCWriteFields(fields(), *this, json);
  return json;
}

void BCCommonSchemaLog::encode(platform::KeyedArchiver& out) const {
  // The base is written first and then this table; decode reads them back in the same order.
  BCAbstractLog::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCCommonSchemaLog::decode(platform::KeyedUnarchiver& in) {
  BCAbstractLog::decode(in);
  BCDecodeFields(fields(), *this, in);
}

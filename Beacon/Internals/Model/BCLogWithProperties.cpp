/*
 * Adds the properties field to the base log's JSON, archive and equality. Each method runs the
 * base step first and then the one-entry field table.
 */
#include "Beacon/Internals/Model/BCLogWithProperties.h"

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

BCFields<BCLogWithProperties> BCLogWithProperties::fields() {
  // Being static constexpr, the table is built once, so the span that fields() returns stays valid
  // after the call.
  static constexpr BCField<BCLogWithProperties> kFields[] = {
      // Left out of the JSON when the log holds no property; archived even when empty.
      BCFieldOf<&BCLogWithProperties::properties_, BCJSONForm::UnlessEmpty>("properties"),
  };
  return kFields;
}

bool BCLogWithProperties::isEqual(const BCLog& other) const {
  // The cast rejects a log of another class before the base comparison runs.
  const auto* log = dynamic_cast<const BCLogWithProperties*>(&other);
  return log != nullptr && BCAbstractLog::isEqual(other) && BCFieldsEqual(fields(), *this, *log);
}

BCJSONObject BCLogWithProperties::serializeToDictionary() const {
  BCJSONObject json = BCAbstractLog::serializeToDictionary();
  BCWriteFields(fields(), *this, json);
  return json;
}

void BCLogWithProperties::encode(platform::KeyedArchiver& out) const {
  BCAbstractLog::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCLogWithProperties::decode(platform::KeyedUnarchiver& in) {
  BCAbstractLog::decode(in);
  BCDecodeFields(fields(), *this, in);
}

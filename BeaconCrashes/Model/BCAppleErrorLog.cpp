/*
 * Lists the members each of the two crash log classes adds, and runs every record operation over
 * those lists. Each override calls its base class first, then applies BCWriteFields,
 * BCRequiredFieldsPresent, BCFieldsEqual, BCEncodeFields or BCDecodeFields to its own table.
 * BCAppleErrorLog chains through BCAbstractErrorLog to BCLogWithProperties, so serialising,
 * checking, comparing or archiving a crash log covers the fields of all three levels. The string
 * in each entry names the key a member is stored under, so errorId appears as "id".
 */
#include "BeaconCrashes/Model/BCAppleErrorLog.h"

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

// ---- BCAbstractErrorLog ----

BCFields<BCAbstractErrorLog> BCAbstractErrorLog::fields() {
  // The table is built once and returned on every call. Only id, processId and processName are
  // BCRequired. fatal is a plain bool, so it always has a value.
  static constexpr BCField<BCAbstractErrorLog> kFields[] = {
      BCFieldOf<&BCAbstractErrorLog::errorId>("id", BCRequired),
      BCFieldOf<&BCAbstractErrorLog::processId>("processId", BCRequired),
      BCFieldOf<&BCAbstractErrorLog::processName>("processName", BCRequired),
      BCFieldOf<&BCAbstractErrorLog::parentProcessId>("parentProcessId"),
      BCFieldOf<&BCAbstractErrorLog::parentProcessName>("parentProcessName"),
      BCFieldOf<&BCAbstractErrorLog::errorThreadId>("errorThreadId"),
      BCFieldOf<&BCAbstractErrorLog::errorThreadName>("errorThreadName"),
      BCFieldOf<&BCAbstractErrorLog::fatal>("fatal"),
      BCFieldOf<&BCAbstractErrorLog::appLaunchTimestamp>("appLaunchTimestamp"),
      BCFieldOf<&BCAbstractErrorLog::architecture>("architecture"),
  };
  return kFields;
}

BCJSONObject BCAbstractErrorLog::serializeToDictionary() const {
  // The base writes its keys first, and this class adds its own to the same object.
  BCJSONObject json = BCLogWithProperties::serializeToDictionary();
  BCWriteFields(fields(), *this, json);
  return json;
}

bool BCAbstractErrorLog::isValid() const {
  return BCLogWithProperties::isValid() && BCRequiredFieldsPresent(fields(), *this);
}

bool BCAbstractErrorLog::isEqual(const BCLog& other) const {
  // The cast rejects logs of other classes before any field is compared. A BCAppleErrorLog passes
  // it, because it derives from this class, and its own override then compares the rest.
  const auto* log = dynamic_cast<const BCAbstractErrorLog*>(&other);
  return log != nullptr && BCLogWithProperties::isEqual(other) && BCFieldsEqual(fields(), *this, *log);
}

void BCAbstractErrorLog::encode(platform::KeyedArchiver& out) const {
  BCLogWithProperties::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCAbstractErrorLog::decode(platform::KeyedUnarchiver& in) {
  BCLogWithProperties::decode(in);
  BCDecodeFields(fields(), *this, in);
}

// ---- BCAppleErrorLog ----

BCFields<BCAppleErrorLog> BCAppleErrorLog::fields() {
  // Five entries are required: the primary architecture id, the application path, and the OS
  // exception type, code and address. A log with no threads, binaries, registers or exception is
  // still valid.
  static constexpr BCField<BCAppleErrorLog> kFields[] = {
      BCFieldOf<&BCAppleErrorLog::primaryArchitectureId>("primaryArchitectureId", BCRequired),
      BCFieldOf<&BCAppleErrorLog::architectureVariantId>("architectureVariantId"),
      BCFieldOf<&BCAppleErrorLog::applicationPath>("applicationPath", BCRequired),
      BCFieldOf<&BCAppleErrorLog::osExceptionType>("osExceptionType", BCRequired),
      BCFieldOf<&BCAppleErrorLog::osExceptionCode>("osExceptionCode", BCRequired),
      BCFieldOf<&BCAppleErrorLog::osExceptionAddress>("osExceptionAddress", BCRequired),
      BCFieldOf<&BCAppleErrorLog::exceptionType>("exceptionType"),
      BCFieldOf<&BCAppleErrorLog::exceptionReason>("exceptionReason"),
      BCFieldOf<&BCAppleErrorLog::selectorRegisterValue>("selectorRegisterValue"),
      BCFieldOf<&BCAppleErrorLog::threads>("threads"),
      BCFieldOf<&BCAppleErrorLog::binaries>("binaries"),
      BCFieldOf<&BCAppleErrorLog::registers>("registers"),
      BCFieldOf<&BCAppleErrorLog::exception>("exception"),
  };
  return kFields;
}

BCJSONObject BCAppleErrorLog::serializeToDictionary() const {
  BCJSONObject json = BCAbstractErrorLog::serializeToDictionary();
  BCWriteFields(fields(), *this, json);
  return json;
}

bool BCAppleErrorLog::isValid() const {
  // Validity needs all three levels to pass. A log missing a base id fails here even when every
  // Apple-specific field is set.
  return BCAbstractErrorLog::isValid() && BCRequiredFieldsPresent(fields(), *this);
}

bool BCAppleErrorLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCAppleErrorLog*>(&other);
  return log != nullptr && BCAbstractErrorLog::isEqual(other) && BCFieldsEqual(fields(), *this, *log);
}

void BCAppleErrorLog::encode(platform::KeyedArchiver& out) const {
  BCAbstractErrorLog::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCAppleErrorLog::decode(platform::KeyedUnarchiver& in) {
  // Decoding mirrors encode level by level, with each level reading its own keys.
  BCAbstractErrorLog::decode(in);
  BCDecodeFields(fields(), *this, in);
}

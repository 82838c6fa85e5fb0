/*
 * Gives each error-log detail record (stack frame, exception, thread, binary) one static table of
 * field descriptors. JSON writing, equality, archive encoding and decoding all go through shared
 * helpers over that table, so a field added to the table reaches all four at once. Several keys
 * differ from the member names, such as "className" and "id". Fields marked BCRequired feed the
 * validity checks of the exception, thread and binary; the stack frame has no such check.
 */
#include "BeaconCrashes/Model/BCErrorRecords.h"

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

// ---- BCStackFrame ----

BCFields<BCStackFrame> BCStackFrame::fields() {
  // A function-local static table, so every call returns the same entries; frameClassName is
  // written under the key "className".
  static constexpr BCField<BCStackFrame> kFields[] = {
      BCFieldOf<&BCStackFrame::address>("address"),          BCFieldOf<&BCStackFrame::code>("code"),
      BCFieldOf<&BCStackFrame::frameClassName>("className"), BCFieldOf<&BCStackFrame::methodName>("methodName"),
      BCFieldOf<&BCStackFrame::lineNumber>("lineNumber"),    BCFieldOf<&BCStackFrame::fileName>("fileName"),
  };
  return kFields;
}

// Starts from an empty JSON object because the stack frame has no base record whose fields come
// first, unlike BCHandledErrorLog, which begins with its base's JSON.
BCJSONObject BCStackFrame::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCWriteFields(fields(), *this, json);
  return json;
}

// Compares only the fields listed in the table, so a member left out of it is ignored by isEqual,
// encode and decode alike.
bool BCStackFrame::isEqual(const BCStackFrame& other) const { return BCFieldsEqual(fields(), *this, other); }
void BCStackFrame::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }
void BCStackFrame::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

// ---- BCException ----

BCFields<BCException> BCException::fields() {
  // The JSON order; the archive's entries are keyed, so the order they are written in is not kept.
  static constexpr BCField<BCException> kFields[] = {
      BCFieldOf<&BCException::type>("type", BCRequired),
      BCFieldOf<&BCException::message>("message"),
      BCFieldOf<&BCException::stackTrace>("stackTrace"),
      BCFieldOf<&BCException::wrapperSdkName>("wrapperSdkName"),
      BCFieldOf<&BCException::frames>("frames", BCRequired),
      BCFieldOf<&BCException::innerExceptions>("innerExceptions"),
  };
  return kFields;
}

BCJSONObject BCException::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCWriteFields(fields(), *this, json);
  return json;
}

// The dereference of frames relies on && evaluating it only after the required check has found
// frames present; frames that are present but empty still fail, e.g. type "X" with frames {} gives
// false.
bool BCException::isValid() const { return BCRequiredFieldsPresent(fields(), *this) && !frames->empty(); }
bool BCException::isEqual(const BCException& other) const { return BCFieldsEqual(fields(), *this, other); }
void BCException::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }
void BCException::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

// ---- BCThread ----

BCFields<BCThread> BCThread::fields() {
  // threadId is written under "id", and exception is a nested record held by pointer.
  static constexpr BCField<BCThread> kFields[] = {
      BCFieldOf<&BCThread::threadId>("id", BCRequired),
      BCFieldOf<&BCThread::name>("name"),
      BCFieldOf<&BCThread::frames>("frames", BCRequired),
      BCFieldOf<&BCThread::exception>("exception"),
  };
  return kFields;
}

BCJSONObject BCThread::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCWriteFields(fields(), *this, json);
  return json;
}

// A freshly constructed thread already has frames set to an empty vector, so it passes the
// required check but stays invalid until a frame is added.
bool BCThread::isValid() const { return BCRequiredFieldsPresent(fields(), *this) && !frames->empty(); }
bool BCThread::isEqual(const BCThread& other) const { return BCFieldsEqual(fields(), *this, other); }
void BCThread::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }
void BCThread::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

// ---- BCBinary ----

BCFields<BCBinary> BCBinary::fields() {
  // Five of the eight fields are required; the two architecture ids are unsigned and optional.
  static constexpr BCField<BCBinary> kFields[] = {
      BCFieldOf<&BCBinary::binaryId>("id", BCRequired),
      BCFieldOf<&BCBinary::startAddress>("startAddress", BCRequired),
      BCFieldOf<&BCBinary::endAddress>("endAddress", BCRequired),
      BCFieldOf<&BCBinary::name>("name", BCRequired),
      BCFieldOf<&BCBinary::path>("path", BCRequired),
      BCFieldOf<&BCBinary::architecture>("architecture"),
      BCFieldOf<&BCBinary::primaryArchitectureId>("primaryArchitectureId"),
      BCFieldOf<&BCBinary::architectureVariantId>("architectureVariantId"),
  };
  return kFields;
}

BCJSONObject BCBinary::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCWriteFields(fields(), *this, json);
  return json;
}

// Only the required fields decide validity, so architecture and both architecture ids never affect
// it.
bool BCBinary::isValid() const { return BCRequiredFieldsPresent(fields(), *this); }
bool BCBinary::isEqual(const BCBinary& other) const { return BCFieldsEqual(fields(), *this, other); }
void BCBinary::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }
void BCBinary::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

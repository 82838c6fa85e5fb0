#include "BeaconCrashes/Model/BCErrorRecords.h"
#include "BeaconCrashes/Model/BCErrorRecordsJSON.h"

// ---- BCStackFrame ----

BCJSONObject BCStackFrame::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCPutIfPresent(json, "address", address);
  BCPutIfPresent(json, "code", code);
  BCPutIfPresent(json, "className", frameClassName);
  BCPutIfPresent(json, "methodName", methodName);
  BCPutIfPresent(json, "lineNumber", lineNumber);
  BCPutIfPresent(json, "fileName", fileName);
  return json;
}

bool BCStackFrame::isEqual(const BCStackFrame& other) const {
  return address == other.address && code == other.code && frameClassName == other.frameClassName &&
         methodName == other.methodName && lineNumber == other.lineNumber && fileName == other.fileName;
}

void BCStackFrame::encode(platform::KeyedArchiver& out) const {
  out.encode("address", address);
  out.encode("code", code);
  out.encode("className", frameClassName);
  out.encode("methodName", methodName);
  out.encode("lineNumber", lineNumber);
  out.encode("fileName", fileName);
}

void BCStackFrame::decode(platform::KeyedUnarchiver& in) {
  address = in.decodeString("address");
  code = in.decodeString("code");
  frameClassName = in.decodeString("className");
  methodName = in.decodeString("methodName");
  lineNumber = in.decodeInt64("lineNumber");
  fileName = in.decodeString("fileName");
}

// ---- BCException ----

BCJSONObject BCException::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCPutIfPresent(json, "type", type);
  BCPutIfPresent(json, "message", message);
  BCPutIfPresent(json, "stackTrace", stackTrace);
  BCPutIfPresent(json, "wrapperSdkName", wrapperSdkName);
  if (frames) json["frames"] = BCRecordListJSON(*frames);
  if (innerExceptions) json["innerExceptions"] = BCRecordListJSON(*innerExceptions);
  return json;
}

bool BCException::isValid() const { return type.has_value() && frames && !frames->empty(); }

bool BCException::isEqual(const BCException& other) const {
  return type == other.type && wrapperSdkName == other.wrapperSdkName && message == other.message &&
         BCRecordListsEqual(frames, other.frames) &&
         BCRecordListsEqual(innerExceptions, other.innerExceptions) && stackTrace == other.stackTrace;
}

void BCException::encode(platform::KeyedArchiver& out) const {
  out.encode("type", type);
  out.encode("message", message);
  out.encode("stackTrace", stackTrace);
  if (frames) out.encode("frames", *frames);
  if (innerExceptions) out.encode("innerExceptions", *innerExceptions);
  out.encode("wrapperSdkName", wrapperSdkName);
}

void BCException::decode(platform::KeyedUnarchiver& in) {
  type = in.decodeString("type");
  message = in.decodeString("message");
  stackTrace = in.decodeString("stackTrace");
  frames = in.decodeObjects<BCStackFrame>("frames");
  innerExceptions = in.decodeObjects<BCException>("innerExceptions");
  wrapperSdkName = in.decodeString("wrapperSdkName");
}

// ---- BCThread ----

BCJSONObject BCThread::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCPutIfPresent(json, "id", threadId);
  BCPutIfPresent(json, "name", name);
  if (frames) json["frames"] = BCRecordListJSON(*frames);
  if (exception) json["exception"] = exception->serializeToDictionary();
  return json;
}

bool BCThread::isValid() const { return threadId.has_value() && frames && !frames->empty(); }

bool BCThread::isEqual(const BCThread& other) const {
  return threadId == other.threadId && name == other.name && BCRecordListsEqual(frames, other.frames) &&
         BCRecordsEqual(exception, other.exception);
}

void BCThread::encode(platform::KeyedArchiver& out) const {
  out.encode("id", threadId);
  out.encode("name", name);
  if (frames) out.encode("frames", *frames);
  out.encode("exception", exception);
}

void BCThread::decode(platform::KeyedUnarchiver& in) {
  threadId = in.decodeInt64("id");
  name = in.decodeString("name");
  frames = in.decodeObjects<BCStackFrame>("frames");
  exception = in.decodeObject<BCException>("exception");
}

// ---- BCBinary ----

BCJSONObject BCBinary::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCPutIfPresent(json, "id", binaryId);
  BCPutIfPresent(json, "startAddress", startAddress);
  BCPutIfPresent(json, "endAddress", endAddress);
  BCPutIfPresent(json, "name", name);
  BCPutIfPresent(json, "path", path);
  BCPutIfPresent(json, "architecture", architecture);
  BCPutIfPresent(json, "primaryArchitectureId", primaryArchitectureId);
  BCPutIfPresent(json, "architectureVariantId", architectureVariantId);
  return json;
}

bool BCBinary::isValid() const {
  return binaryId && startAddress && endAddress && name && path;
}

bool BCBinary::isEqual(const BCBinary& other) const {
  return binaryId == other.binaryId && startAddress == other.startAddress && endAddress == other.endAddress &&
         name == other.name && path == other.path && architecture == other.architecture &&
         primaryArchitectureId == other.primaryArchitectureId &&
         architectureVariantId == other.architectureVariantId;
}

void BCBinary::encode(platform::KeyedArchiver& out) const {
  out.encode("id", binaryId);
  out.encode("startAddress", startAddress);
  out.encode("endAddress", endAddress);
  out.encode("name", name);
  out.encode("path", path);
  out.encode("architecture", architecture);
  out.encode("primaryArchitectureId", primaryArchitectureId);
  out.encode("architectureVariantId", architectureVariantId);
}

void BCBinary::decode(platform::KeyedUnarchiver& in) {
  binaryId = in.decodeString("id");
  startAddress = in.decodeString("startAddress");
  endAddress = in.decodeString("endAddress");
  name = in.decodeString("name");
  path = in.decodeString("path");
  architecture = in.decodeString("architecture");
  primaryArchitectureId = in.decodeUInt64("primaryArchitectureId");
  architectureVariantId = in.decodeUInt64("architectureVariantId");
}

#include "BeaconCrashes/Model/BCAppleErrorLog.h"

#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconCrashes/Model/BCErrorRecordsJSON.h"

// ---- BCAbstractErrorLog ----

BCJSONObject BCAbstractErrorLog::serializeToDictionary() const {
  BCJSONObject json = BCLogWithProperties::serializeToDictionary();
  BCPutIfPresent(json, "id", errorId);
  BCPutIfPresent(json, "processId", processId);
  BCPutIfPresent(json, "processName", processName);
  BCPutIfPresent(json, "parentProcessId", parentProcessId);
  BCPutIfPresent(json, "parentProcessName", parentProcessName);
  BCPutIfPresent(json, "errorThreadId", errorThreadId);
  BCPutIfPresent(json, "errorThreadName", errorThreadName);
  json["fatal"] = fatal;
  if (appLaunchTimestamp) json["appLaunchTimestamp"] = BCUtility::dateToISO8601(*appLaunchTimestamp);
  BCPutIfPresent(json, "architecture", architecture);
  return json;
}

bool BCAbstractErrorLog::isValid() const {
  return BCLogWithProperties::isValid() && errorId && processId && processName;
}

bool BCAbstractErrorLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCAbstractErrorLog*>(&other);
  return log != nullptr && BCLogWithProperties::isEqual(other) && errorId == log->errorId &&
         processId == log->processId && processName == log->processName &&
         parentProcessId == log->parentProcessId && parentProcessName == log->parentProcessName &&
         errorThreadId == log->errorThreadId && errorThreadName == log->errorThreadName &&
         fatal == log->fatal && appLaunchTimestamp == log->appLaunchTimestamp &&
         architecture == log->architecture;
}

void BCAbstractErrorLog::encode(platform::KeyedArchiver& out) const {
  BCLogWithProperties::encode(out);
  out.encode("id", errorId);
  out.encode("processId", processId);
  out.encode("processName", processName);
  out.encode("parentProcessId", parentProcessId);
  out.encode("parentProcessName", parentProcessName);
  out.encode("errorThreadId", errorThreadId);
  out.encode("errorThreadName", errorThreadName);
  out.encode("fatal", platform::Value(fatal));
  out.encode("appLaunchTimestamp", appLaunchTimestamp);
  out.encode("architecture", architecture);
}

void BCAbstractErrorLog::decode(platform::KeyedUnarchiver& in) {
  BCLogWithProperties::decode(in);
  errorId = in.decodeString("id");
  processId = in.decodeUInt64("processId");
  processName = in.decodeString("processName");
  parentProcessId = in.decodeUInt64("parentProcessId");
  parentProcessName = in.decodeString("parentProcessName");
  errorThreadId = in.decodeInt64("errorThreadId");
  errorThreadName = in.decodeString("errorThreadName");
  fatal = in.decodeBool("fatal").value_or(false);
  appLaunchTimestamp = in.decodeDate("appLaunchTimestamp");
  architecture = in.decodeString("architecture");
}

// ---- BCAppleErrorLog ----

BCJSONObject BCAppleErrorLog::serializeToDictionary() const {
  BCJSONObject json = BCAbstractErrorLog::serializeToDictionary();
  BCPutIfPresent(json, "primaryArchitectureId", primaryArchitectureId);
  BCPutIfPresent(json, "architectureVariantId", architectureVariantId);
  BCPutIfPresent(json, "applicationPath", applicationPath);
  BCPutIfPresent(json, "osExceptionType", osExceptionType);
  BCPutIfPresent(json, "osExceptionCode", osExceptionCode);
  BCPutIfPresent(json, "osExceptionAddress", osExceptionAddress);
  BCPutIfPresent(json, "exceptionType", exceptionType);
  BCPutIfPresent(json, "exceptionReason", exceptionReason);
  BCPutIfPresent(json, "selectorRegisterValue", selectorRegisterValue);
  if (threads) json["threads"] = BCRecordListJSON(*threads);
  if (binaries) json["binaries"] = BCRecordListJSON(*binaries);
  if (registers) {
    BCJSONObject map = BCJSONObject::object();
    for (const auto& [name, value] : *registers) map[name] = value;
    json["registers"] = std::move(map);
  }
  if (exception) json["exception"] = exception->serializeToDictionary();
  return json;
}

bool BCAppleErrorLog::isValid() const {
  return BCAbstractErrorLog::isValid() && primaryArchitectureId && applicationPath && osExceptionType &&
         osExceptionCode && osExceptionAddress;
}

bool BCAppleErrorLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCAppleErrorLog*>(&other);
  return log != nullptr && BCAbstractErrorLog::isEqual(other) &&
         primaryArchitectureId == log->primaryArchitectureId &&
         architectureVariantId == log->architectureVariantId && applicationPath == log->applicationPath &&
         osExceptionType == log->osExceptionType && osExceptionCode == log->osExceptionCode &&
         osExceptionAddress == log->osExceptionAddress && exceptionType == log->exceptionType &&
         exceptionReason == log->exceptionReason && selectorRegisterValue == log->selectorRegisterValue &&
         BCRecordListsEqual(threads, log->threads) && BCRecordListsEqual(binaries, log->binaries) &&
         registers == log->registers && BCRecordsEqual(exception, log->exception);
}

void BCAppleErrorLog::encode(platform::KeyedArchiver& out) const {
  BCAbstractErrorLog::encode(out);
  out.encode("primaryArchitectureId", primaryArchitectureId);
  out.encode("architectureVariantId", architectureVariantId);
  out.encode("applicationPath", applicationPath);
  out.encode("osExceptionType", osExceptionType);
  out.encode("osExceptionCode", osExceptionCode);
  out.encode("osExceptionAddress", osExceptionAddress);
  out.encode("exceptionType", exceptionType);
  out.encode("exceptionReason", exceptionReason);
  out.encode("selectorRegisterValue", selectorRegisterValue);
  if (threads) out.encode("threads", *threads);
  if (binaries) out.encode("binaries", *binaries);
  if (registers) {
    platform::ValueDictionary map;
    for (const auto& [name, value] : *registers) map.emplace(name, value);
    out.encode("registers", platform::Value(std::move(map)));
  }
  out.encode("exception", exception);
}

void BCAppleErrorLog::decode(platform::KeyedUnarchiver& in) {
  BCAbstractErrorLog::decode(in);
  primaryArchitectureId = in.decodeUInt64("primaryArchitectureId");
  architectureVariantId = in.decodeUInt64("architectureVariantId");
  applicationPath = in.decodeString("applicationPath");
  osExceptionType = in.decodeString("osExceptionType");
  osExceptionCode = in.decodeString("osExceptionCode");
  osExceptionAddress = in.decodeString("osExceptionAddress");
  exceptionType = in.decodeString("exceptionType");
  exceptionReason = in.decodeString("exceptionReason");
  selectorRegisterValue = in.decodeString("selectorRegisterValue");
  threads = in.decodeObjects<BCThread>("threads");
  binaries = in.decodeObjects<BCBinary>("binaries");
  registers.reset();
  if (auto stored = in.decodeValue("registers")) {
    const auto* map = stored->asDictionary();
    if (map == nullptr) return in.fail("field \"registers\" is not a dictionary");
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : *map) {
      const auto* text = value.asString();
      if (text == nullptr) return in.fail("register \"" + name + "\" is not a string");
      values.emplace(name, *text);
    }
    registers = std::move(values);
  }
  exception = in.decodeObject<BCException>("exception");
}

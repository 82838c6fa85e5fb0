#include "BeaconCrashes/Model/BCHandledErrorLog.h"
#include "platform/data/json.h"

BCJSONObject BCHandledErrorLog::serializeToDictionary() const {
  BCJSONObject json = BCLogWithProperties::serializeToDictionary();
  if (errorId) json["id"] = *errorId;
  if (exception) json["exception"] = exception->serializeToDictionary();
  return json;
}

bool BCHandledErrorLog::isValid() const {
  return BCLogWithProperties::isValid() && errorId && exception;
}

bool BCHandledErrorLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCHandledErrorLog*>(&other);
  return log != nullptr && BCLogWithProperties::isEqual(other) && errorId == log->errorId &&
         BCRecordsEqual(exception, log->exception);
}

void BCHandledErrorLog::encode(platform::KeyedArchiver& out) const {
  BCLogWithProperties::encode(out);
  out.encode("id", errorId);
  out.encode("exception", exception);
}

void BCHandledErrorLog::decode(platform::KeyedUnarchiver& in) {
  BCLogWithProperties::decode(in);
  errorId = in.decodeString("id");
  exception = in.decodeObject<BCException>("exception");
}

/*
 * Extends the base log's archive and JSON with the payload string, calling the base first; an
 * archive without a payload decodes as empty.
 */
#include "Beacon/testing/store_test_log.h"

#include "platform/data/json.h"

void BCStoreTestLog::encode(platform::KeyedArchiver& out) const {
  BCAbstractLog::encode(out);
  out.encode("payload", platform::Value(payload));
}

void BCStoreTestLog::decode(platform::KeyedUnarchiver& in) {
  BCAbstractLog::decode(in);
  payload = in.decodeString("payload").value_or("");
}

BCJSONObject BCStoreTestLog::serializeToDictionary() const {
  BCJSONObject json = BCAbstractLog::serializeToDictionary();
  json["payload"] = payload;
  return json;
}

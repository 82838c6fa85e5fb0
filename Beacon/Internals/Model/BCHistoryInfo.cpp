/*
 * Archives the history records kept in the user defaults. Each subclass writes the base timestamp
 * first and then its own single field, and reads them back in the same order. None of these fields
 * is ever written as JSON.
 */
#include "Beacon/Internals/Model/BCHistoryInfo.h"

#include "Beacon/Internals/Model/BCDevice.h"
#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

// The histories live in the user defaults only and are never sent.

BCFields<BCHistoryInfo> BCHistoryInfo::fields() {
  // The timestamp is archived under "timestampKey".
  static constexpr BCField<BCHistoryInfo> kFields[] = {
      BCFieldOf<&BCHistoryInfo::timestamp_, BCJSONForm::NotSent>("timestampKey"),
  };
  return kFields;
}

void BCHistoryInfo::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

// Decoding reads only the timestamp key.
void BCHistoryInfo::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

BCFields<BCSessionHistoryInfo> BCSessionHistoryInfo::fields() {
  // The session id is archived under "sessionIdKey".
  static constexpr BCField<BCSessionHistoryInfo> kFields[] = {
      BCFieldOf<&BCSessionHistoryInfo::sessionId_, BCJSONForm::NotSent>("sessionIdKey"),
  };
  return kFields;
}

void BCSessionHistoryInfo::encode(platform::KeyedArchiver& out) const {
  // The base goes first, so the timestamp is written before the session id, and decode reads them
  // in that order.
  BCHistoryInfo::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCSessionHistoryInfo::decode(platform::KeyedUnarchiver& in) {
  BCHistoryInfo::decode(in);
  BCDecodeFields(fields(), *this, in);
}

BCFields<BCUserIdHistoryInfo> BCUserIdHistoryInfo::fields() {
  // The user id is archived under "userIdKey".
  static constexpr BCField<BCUserIdHistoryInfo> kFields[] = {
      BCFieldOf<&BCUserIdHistoryInfo::userId_, BCJSONForm::NotSent>("userIdKey"),
  };
  return kFields;
}

void BCUserIdHistoryInfo::encode(platform::KeyedArchiver& out) const {
  BCHistoryInfo::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCUserIdHistoryInfo::decode(platform::KeyedUnarchiver& in) {
  BCHistoryInfo::decode(in);
  BCDecodeFields(fields(), *this, in);
}

BCFields<BCDeviceHistoryInfo> BCDeviceHistoryInfo::fields() {
  // The device record is archived under "deviceKey".
  static constexpr BCField<BCDeviceHistoryInfo> kFields[] = {
      BCFieldOf<&BCDeviceHistoryInfo::device_, BCJSONForm::NotSent>("deviceKey"),
  };
  return kFields;
}

void BCDeviceHistoryInfo::encode(platform::KeyedArchiver& out) const {
  BCHistoryInfo::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCDeviceHistoryInfo::decode(platform::KeyedUnarchiver& in) {
  BCHistoryInfo::decode(in);
  BCDecodeFields(fields(), *this, in);
}

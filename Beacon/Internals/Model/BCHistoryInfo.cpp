#include "Beacon/Internals/Model/BCHistoryInfo.h"

#include "Beacon/Internals/Model/BCDevice.h"

void BCHistoryInfo::encode(platform::KeyedArchiver& out) const { out.encode("timestampKey", timestamp_); }

void BCHistoryInfo::decode(platform::KeyedUnarchiver& in) { timestamp_ = in.decodeDate("timestampKey"); }

void BCSessionHistoryInfo::encode(platform::KeyedArchiver& out) const {
  BCHistoryInfo::encode(out);
  out.encode("sessionIdKey", sessionId_);
}

void BCSessionHistoryInfo::decode(platform::KeyedUnarchiver& in) {
  BCHistoryInfo::decode(in);
  sessionId_ = in.decodeString("sessionIdKey");
}

void BCUserIdHistoryInfo::encode(platform::KeyedArchiver& out) const {
  BCHistoryInfo::encode(out);
  out.encode("userIdKey", userId_);
}

void BCUserIdHistoryInfo::decode(platform::KeyedUnarchiver& in) {
  BCHistoryInfo::decode(in);
  userId_ = in.decodeString("userIdKey");
}

void BCDeviceHistoryInfo::encode(platform::KeyedArchiver& out) const {
  BCHistoryInfo::encode(out);
  out.encode("deviceKey", device_);
}

void BCDeviceHistoryInfo::decode(platform::KeyedUnarchiver& in) {
  BCHistoryInfo::decode(in);
  device_ = in.decodeObject<BCDevice>("deviceKey");
}

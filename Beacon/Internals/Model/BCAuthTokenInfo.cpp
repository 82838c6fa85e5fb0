#include "Beacon/Internals/Model/BCAuthTokenInfo.h"

#include <chrono>

#include "platform/exec/executor.h"

void BCAuthTokenInfo::encode(platform::KeyedArchiver& out) const {
  out.encode("authTokenKey", authToken_);
  out.encode("accountIdKey", accountId_);
  out.encode("startTimeKey", startTime_);
  out.encode("expiresOnKey", expiresOn_);
}

void BCAuthTokenInfo::decode(platform::KeyedUnarchiver& in) {
  authToken_ = in.decodeString("authTokenKey");
  accountId_ = in.decodeString("accountIdKey");
  startTime_ = in.decodeDate("startTimeKey");
  expiresOn_ = in.decodeDate("expiresOnKey");
}

bool BCAuthTokenValidityInfo::expiresSoon() const {
  if (!endTime_) return false;
  auto soon = platform::Executor::shared().clock().now() + std::chrono::seconds(600);
  return soon > *endTime_;
}

/*
 * Describes the four stored fields of an auth-token record once, so encode and decode share one
 * table and its keys, and checks how near a validity window is to its end.
 */
#include "Beacon/Internals/Model/BCAuthTokenInfo.h"

#include <chrono>

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"
#include "platform/exec/executor.h"

BCFields<BCAuthTokenInfo> BCAuthTokenInfo::fields() {
  // Kept in the user defaults only, never sent.
  static constexpr BCField<BCAuthTokenInfo> kFields[] = {
      BCFieldOf<&BCAuthTokenInfo::authToken_, BCJSONForm::NotSent>("authTokenKey"),
      BCFieldOf<&BCAuthTokenInfo::accountId_, BCJSONForm::NotSent>("accountIdKey"),
      BCFieldOf<&BCAuthTokenInfo::startTime_, BCJSONForm::NotSent>("startTimeKey"),
      BCFieldOf<&BCAuthTokenInfo::expiresOn_, BCJSONForm::NotSent>("expiresOnKey"),
  };
  return kFields;
}

void BCAuthTokenInfo::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCAuthTokenInfo::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

bool BCAuthTokenValidityInfo::expiresSoon() const {
  if (!endTime_) return false;
  auto soon = platform::Executor::shared().clock().now() + std::chrono::seconds(600);
  // The comparison is strict. At 12:00, an end of 12:05 is before 12:10 and gives true, while an
  // end of exactly 12:10 gives false.
  return soon > *endTime_;
}

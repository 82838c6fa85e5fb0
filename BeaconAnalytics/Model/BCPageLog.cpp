/*
 * Page logs equal only other page logs with equal named-log fields.
 */
#include "BeaconAnalytics/Model/BCPageLog.h"

bool BCPageLog::isEqual(const BCLog& other) const {
  return dynamic_cast<const BCPageLog*>(&other) != nullptr && BCLogWithNameAndProperties::isEqual(other);
}

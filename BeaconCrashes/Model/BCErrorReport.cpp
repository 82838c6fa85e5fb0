/*
 * Decides whether a report's signal is SIGKILL in any letter case; a report without a signal never
 * is.
 */
#include "BeaconCrashes/Model/BCErrorReport.h"

#include <algorithm>
#include <cctype>

bool BCErrorReport::isAppKill() const {
  if (!signal_) return false;
  std::string upper = *signal_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper == "SIGKILL";
}

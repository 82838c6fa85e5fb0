#pragma once
// Wrapper exceptions on disk: the one a wrapper SDK saved at crash time
// ("last_saved_wrapper_exception"), matched at the next launch to the crash report of the same
// process and then kept under the report's incident identifier.

#include <string>
#include <vector>

#include "BeaconCrashes/Model/BCErrorReport.h"
#include "BeaconCrashes/Model/BCWrapperException.h"

class BCWrapperExceptionManager {
 public:
  static constexpr const char* kLastSavedFilename = "last_saved_wrapper_exception";

  static void saveWrapperException(const BCWrapperException& exception);
  static BCWrapperExceptionPtr loadWrapperExceptionWithUUIDString(const std::string& uuid);
  static void deleteWrapperExceptionWithUUIDString(const std::string& uuid);
  static void deleteAllWrapperExceptions();
  static void correlateLastSavedWrapperExceptionToReport(const std::vector<BCErrorReportPtr>& reports);

  static void saveWrapperException(const BCWrapperException& exception, const std::string& baseFilename);
  static BCWrapperExceptionPtr loadWrapperExceptionWithBaseFilename(const std::string& baseFilename);
  static void deleteWrapperExceptionWithBaseFilename(const std::string& baseFilename);
  // Empties the in-memory cache (tests).
  static void resetCacheForTesting();
};

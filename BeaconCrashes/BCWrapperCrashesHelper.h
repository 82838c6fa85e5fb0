/*
 * The class has only static members and no state. The delegate pair uses the weak pointer kept in
 * the source file, and every other call forwards to the shared crash service.
 */
#pragma once
// The facade through which a wrapper SDK reaches the crash service.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BeaconCrashes/BCCrashesDelegate.h"
#include "BeaconCrashes/Model/BCErrorRecords.h"

class BCWrapperCrashesHelper {
 public:
  // Held weakly.
  static void setCrashHandlerSetupDelegate(const std::shared_ptr<BCCrashHandlerSetupDelegate>& delegate);
  // Null when none was set or when its last owner has released it.
  static std::shared_ptr<BCCrashHandlerSetupDelegate> getCrashHandlerSetupDelegate();
  static void setAutomaticProcessing(bool enabled);
  static std::vector<BCErrorReportPtr> unprocessedCrashReports();
  // The result is whatever the shared service returns for these ids.
  static bool sendCrashReportsOrAwaitUserConfirmationForFilteredIds(const std::vector<std::string>& ids);
  static void sendErrorAttachments(const std::vector<BCErrorAttachmentLogPtr>& attachments,
                                   const std::string& incidentIdentifier);
  static std::optional<std::string> trackModelException(
      const BCExceptionPtr& exception, const std::optional<std::map<std::string, std::string>>& properties,
      const std::optional<std::vector<BCErrorAttachmentLogPtr>>& attachments);
  static BCErrorReportPtr buildHandledErrorReportWithErrorID(const std::string& errorId);
};

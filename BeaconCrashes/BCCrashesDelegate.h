#pragma once
// What the application can tell and learn about crash reports. Every operation is optional: the
// defaults answer "not implemented" (nullopt) or do nothing.

#include <optional>
#include <vector>

#include "BeaconCrashes/Model/BCErrorReport.h"
#include "BeaconCrashes/Model/BCErrorAttachmentLog.h"
#include "platform/net/net_error.h"

class BCCrashes;

class BCCrashesDelegate {
 public:
  virtual ~BCCrashesDelegate() = default;
  // Whether to process a report of an earlier run; not implemented counts as yes.
  virtual std::optional<bool> crashesShouldProcessErrorReport(BCCrashes& crashes, const BCErrorReportPtr& report) {
    (void)crashes, (void)report;
    return std::nullopt;
  }
  // Called on the main queue.
  virtual void crashesWillSendErrorReport(BCCrashes& crashes, const BCErrorReportPtr& report) {
    (void)crashes, (void)report;
  }
  virtual void crashesDidSucceedSendingErrorReport(BCCrashes& crashes, const BCErrorReportPtr& report) {
    (void)crashes, (void)report;
  }
  virtual void crashesDidFailSendingErrorReport(BCCrashes& crashes, const BCErrorReportPtr& report,
                                                const std::optional<platform::Error>& error) {
    (void)crashes, (void)report, (void)error;
  }
  // The attachments sent with a report; not implemented: none (and a debug line).
  virtual std::optional<std::vector<BCErrorAttachmentLogPtr>> attachmentsWithCrashes(BCCrashes& crashes,
                                                                                     const BCErrorReportPtr& report) {
    (void)crashes, (void)report;
    return std::nullopt;
  }
};

// What a wrapper SDK is asked while crash capture is set up; every operation optional.
class BCCrashHandlerSetupDelegate {
 public:
  virtual ~BCCrashHandlerSetupDelegate() = default;
  virtual std::optional<bool> shouldEnableUncaughtExceptionHandler() { return std::nullopt; }
  virtual void willSetUpCrashHandlers() {}
  virtual void didSetUpCrashHandlers() {}
};

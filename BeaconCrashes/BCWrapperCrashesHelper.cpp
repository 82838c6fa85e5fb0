/*
 * Every call but the delegate pair passes straight to BCCrashes::sharedInstance(), so this file
 * keeps no crash state of its own. The setup delegate lives in a file-local weak pointer under a
 * mutex, so the helper never keeps it alive, and a reader gets null once its last owner lets it
 * go.
 */
#include "BeaconCrashes/BCWrapperCrashesHelper.h"

#include <mutex>

#include "BeaconCrashes/BCCrashes.h"

namespace {
// Serializes setting and reading setupDelegate: assigning and locking the same weak_ptr from two
// threads at once is a data race.
std::mutex delegateMutex;
std::weak_ptr<BCCrashHandlerSetupDelegate> setupDelegate;
}  // namespace

void BCWrapperCrashesHelper::setCrashHandlerSetupDelegate(
    const std::shared_ptr<BCCrashHandlerSetupDelegate>& delegate) {
  std::lock_guard hold(delegateMutex);
  // Only a weak reference is stored; if the caller drops its shared_ptr, the delegate is
  // destroyed.
  setupDelegate = delegate;
}

std::shared_ptr<BCCrashHandlerSetupDelegate> BCWrapperCrashesHelper::getCrashHandlerSetupDelegate() {
  std::lock_guard hold(delegateMutex);
  // Gives an empty pointer when nothing was set or the delegate is already destroyed, so callers
  // must check before use.
  return setupDelegate.lock();
}

void BCWrapperCrashesHelper::setAutomaticProcessing(bool enabled) {
  // Changes the shared service's setting.
  BCCrashes::sharedInstance()->setAutomaticProcessingEnabled(enabled);
}

std::vector<BCErrorReportPtr> BCWrapperCrashesHelper::unprocessedCrashReports() {
  return BCCrashes::sharedInstance()->unprocessedCrashReports();
}

bool BCWrapperCrashesHelper::sendCrashReportsOrAwaitUserConfirmationForFilteredIds(
    const std::vector<std::string>& ids) {
  return BCCrashes::sharedInstance()->sendCrashReportsOrAwaitUserConfirmationForFilteredIds(ids);
}

void BCWrapperCrashesHelper::sendErrorAttachments(const std::vector<BCErrorAttachmentLogPtr>& attachments,
                                                  const std::string& incidentIdentifier) {
  BCCrashes::sharedInstance()->sendErrorAttachments(attachments, incidentIdentifier);
}

std::optional<std::string> BCWrapperCrashesHelper::trackModelException(
    const BCExceptionPtr& exception, const std::optional<std::map<std::string, std::string>>& properties,
    const std::optional<std::vector<BCErrorAttachmentLogPtr>>& attachments) {
  return BCCrashes::sharedInstance()->trackModelException(exception, properties, attachments);
}

BCErrorReportPtr BCWrapperCrashesHelper::buildHandledErrorReportWithErrorID(const std::string& errorId) {
  return BCCrashes::sharedInstance()->buildHandledErrorReportWithErrorID(errorId);
}

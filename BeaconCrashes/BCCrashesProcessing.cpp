// The previous run's crash reports: taken over from the engine, turned into crash logs, filtered
// by the delegate and the user, and sent with their attachments.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "Beacon/Internals/Context/BCSessionContext.h"
#include "Beacon/Internals/Context/BCUserIdContext.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconCrashes/BCCrashes.h"
#include "BeaconCrashes/Internals/Util/BCErrorLogFormatter.h"
#include "BeaconCrashes/Internals/Util/BCWrapperExceptionManager.h"
#include "PMCrashReporter/Source/pmcrash_report.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "platform/exec/executor.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = BCCrashes::kLogTag;
constexpr std::uint64_t kFlagsNormal = 1;
constexpr std::uint64_t kFlagsCritical = 2;

bool hasIgnoredSuffix(const std::string& name) {
  for (const char* suffix : {".DS_Store", ".analyzer", ".plist", ".data", ".meta", ".desc"}) {
    const std::string s = suffix;
    if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) return true;
  }
  return false;
}

std::optional<std::vector<std::uint8_t>> readFile(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  const std::size_t n = size == 0 ? 0 : std::fread(bytes.data(), 1, size, file);
  std::fclose(file);
  if (n != size) return std::nullopt;
  return bytes;
}

}  // namespace

// ---- taking over the engine's report ----

void BCCrashes::createAnalyzerFile() {
  if (BCUtility::fileExistsForPathComponent(analyzerInProgressFilePathComponent_)) return;
  if (!BCUtility::createFileAtPathComponent(analyzerInProgressFilePathComponent_, BCData{}, false, false))
    BCLogError(kTag, "Couldn't create crash analyzer file.");
}

void BCCrashes::removeAnalyzerFile() { BCUtility::deleteItemForPathComponent(analyzerInProgressFilePathComponent_); }

std::string BCCrashes::uniqueCrashFileName() {
  const double seconds = platform::secondsSinceReferenceDate(std::chrono::system_clock::now());
  char base[64];
  std::snprintf(base, sizeof base, "%.0f", seconds);
  std::string name = base;
  // Two take-overs in one second keep both reports.
  for (int n = 1; BCUtility::fileExistsForPathComponent(crashesPathComponent_ + "/" + name); ++n)
    name = std::string(base) + "-" + std::to_string(n);
  return name;
}

void BCCrashes::handleLatestCrashReport() {
  bool purge = true;
  if (BCUtility::fileExistsForPathComponent(analyzerInProgressFilePathComponent_)) {
    BCLogError(kTag, "Error on loading the crash report, it will be purged.");
  } else {
    createAnalyzerFile();
    platform::Error error;
    auto data = pmCrashReporter_->loadPendingCrashReportDataAndReturnError(&error);
    if (!data) {
      BCLogError(kTag, "Couldn't load crash report: " + error.description);
    } else if (auto report = BCPMCrashReport::initWithData(*data, &error); !report) {
      BCLogWarning(kTag, "Couldn't parse crash report: " + error.description);
    } else {
      const std::string component = crashesPathComponent_ + "/" + uniqueCrashFileName();
      auto saved = BCUtility::createFileAtPathComponent(component, *data, true, false);
      // The engine's copy goes only once ours is known to be complete on disk.
      auto back = saved ? readFile(saved->string()) : std::nullopt;
      if (!back || *back != *data) {
        BCLogError(kTag, "Couldn't save crash report; it stays with the crash reporter for the next launch.");
        purge = false;
      }
      auto errorReport = BCErrorLogFormatter::errorReportFromCrashReport(report);
      {
        std::lock_guard hold(lock());
        lastSessionCrashReport_ = errorReport;
      }
      if (purge) BCWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport({errorReport});
    }
  }
  removeAnalyzerFile();
  if (purge) pmCrashReporter_->purgePendingCrashReport();
}

std::vector<std::string> BCCrashes::persistedCrashReports() {
  std::vector<std::string> files;
  auto entries = BCUtility::contentsOfDirectory(crashesPathComponent_, {});
  if (!entries) {
    BCLogError(kTag, "No persisted crashes found.");
    return files;
  }
  for (const auto& entry : *entries) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (static_cast<std::int32_t>(info.st_size) <= 0) continue;
    if (hasIgnoredSuffix(entry.filename().string())) continue;
    files.push_back(entry.string());
  }
  return files;
}

std::vector<std::string> BCCrashes::crashFiles() {
  std::lock_guard hold(lock());
  return crashFiles_;
}

void BCCrashes::setCrashFiles(std::vector<std::string> files) {
  std::lock_guard hold(lock());
  crashFiles_ = std::move(files);
}

// ---- processing ----

void BCCrashes::startDelayedCrashProcessing() {
  std::weak_ptr<BCCrashes> weak = std::static_pointer_cast<BCCrashes>(shared_from_this());
  auto& executor = platform::Executor::shared();
  delayedProcessingTimer_.cancel();
  delayedProcessingTimer_ = executor.scheduleTimer(
      executor.globalQueue(), platform::TimerSpec::once(executor.clock().now() + std::chrono::seconds(1)), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->startCrashProcessing();
        std::lock_guard hold(self->lock());
        if (self->shouldReleaseProcessingSemaphore_) {
          self->signalProcessingFinished();
          self->shouldReleaseProcessingSemaphore_ = false;
        }
      });
}

void BCCrashes::signalProcessingFinished() {
  {
    std::lock_guard hold(processedMutex_);
    processingFinished_ = true;
  }
  processedChanged_.notify_all();
}

void BCCrashes::startCrashProcessing() {
  if (automaticProcessingEnabled_ && BCUtility::applicationState() == 2) {
    BCLogWarning(kTag, "Crashes will not be processed because the application is in the background.");
    return;
  }
  BCLogDebug(kTag, "Start delayed CrashManager processing");
  const std::terminate_handler now = std::get_terminate();
  if (exceptionHandler_ != nullptr && now != exceptionHandler_ && now != BCCrashesUncaughtCXXTerminateHandler)
    BCLogWarning(kTag, "Another exception handler was added. If this invokes any kind of exit() after processing the "
                       "exception, which causes any subsequent error handler not to be invoked, these crashes will NOT "
                       "be reported to Beacon!");
  processCrashReports();
}

void BCCrashes::processCrashReports() {
  {
  // The lock is let go before the user is asked: the main thread may need it meanwhile.
  std::lock_guard hold(lock());
  if (!isEnabled()) {
    BCLogDebug(kTag, "Crashes service is disabled; discard all crash reports");
    deleteAllFromCrashesDirectory();
    BCWrapperExceptionManager::deleteAllWrapperExceptions();
    return;
  }
  unprocessedLogs_ = std::vector<BCAppleErrorLogPtr>{};
  unprocessedReports_.clear();
  unprocessedFilePaths_.clear();

  std::vector<std::pair<std::string, std::shared_ptr<BCPMCrashReport>>> decoded;
  std::vector<BCErrorReportPtr> errorReports;
  for (const auto& path : crashFiles_) {
    auto data = readFile(path);
    if (!data || data->empty()) continue;
    platform::Error error;
    auto report = BCPMCrashReport::initWithData(*data, &error);
    if (!report) {
      BCLogWarning(kTag, "Crash report found but couldn't parse it, discard the crash report: " + error.description);
      continue;
    }
    decoded.emplace_back(path, report);
    errorReports.push_back(BCErrorLogFormatter::errorReportFromCrashReport(report));
  }
  BCWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport(errorReports);

  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto& [path, report] = decoded[i];
    BCLogVerbose(kTag, "Crash reports found");
    auto errorLog = BCErrorLogFormatter::errorLogFromCrashReport(*report);
    const BCErrorReportPtr& errorReport = errorReports[i];
    if (automaticProcessingEnabled_ && !shouldProcessErrorReport(errorReport)) {
      BCLogDebug(kTag, "shouldProcessErrorReport returned NO, discard the crash report: " +
                           errorLog->errorId.value_or(""));
      if (errorReport->incidentIdentifier())
        BCWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*errorReport->incidentIdentifier());
      deleteCrashReportWithFileURL(path);
      std::erase(crashFiles_, path);
      continue;
    }
    BCLogDebug(kTag, automaticProcessingEnabled_
                         ? "shouldProcessErrorReport is not implemented or returned YES, processing the crash report: " +
                               errorLog->errorId.value_or("")
                         : "Automatic crash processing is disabled, storing the crash report for later processing: " +
                               errorLog->errorId.value_or(""));
    unprocessedLogs_->push_back(errorLog);
    unprocessedReports_.push_back(errorReport);
    unprocessedFilePaths_.push_back(path);
  }
  }
  if (automaticProcessingEnabled_) sendCrashReportsOrAwaitUserConfirmation();
}

bool BCCrashes::shouldProcessErrorReport(const BCErrorReportPtr& report) {
  auto delegate = delegate_.lock();
  if (!delegate) return true;
  return delegate->crashesShouldProcessErrorReport(*this, report).value_or(true);
}

bool BCCrashes::shouldAlwaysSend() {
  auto stored = BCUserDefaults::shared().objectForKey(kUserConfirmationKey);
  return stored && stored->asBool() && *stored->asBool();
}

bool BCCrashes::sendCrashReportsOrAwaitUserConfirmation() {
  const bool alwaysSend = shouldAlwaysSend();
  bool waiting, hasHandler;
  {
    std::lock_guard hold(lock());
    waiting = !unprocessedReports_.empty();
    hasHandler = static_cast<bool>(userConfirmationHandler_);
  }
  if (!waiting) return alwaysSend;
  if (alwaysSend) {
    BCLogDebug(kTag, "The flag for user confirmation is set to BCUserConfirmationAlways, continue sending logs");
    handleUserConfirmation(BCUserConfirmationSend);
    return alwaysSend;
  }
  if (automaticProcessingEnabled_) {
    if (!hasHandler || !userPromptedForConfirmation()) {
      BCLogDebug(kTag, "The user confirmation handler is not implemented or returned NO, continue sending logs");
      handleUserConfirmation(BCUserConfirmationSend);
    }
  } else {
    BCLogDebug(kTag, "Automatic crash processing is disabled and \"AlwaysSend\" is false. Awaiting user confirmation.");
  }
  return alwaysSend;
}

bool BCCrashes::userPromptedForConfirmation() {
  UserConfirmationHandler handler;
  std::vector<BCErrorReportPtr> reports;
  {
    std::lock_guard hold(lock());
    handler = userConfirmationHandler_;
    reports = unprocessedReports_;
  }
  if (!handler) return false;
  if (platform::isMainThread()) return handler(reports);
  bool answer = false;
  platform::Executor::shared().mainQueue()->sync([&] { answer = handler(reports); });
  return answer;
}

void BCCrashes::notifyWithUserConfirmation(std::uint64_t confirmation) {
  {
    std::lock_guard hold(lock());
    if (!userConfirmationHandler_ && !unprocessedLogs_) {
      BCLogError(kTag, "Incorrect usage of notifyWithUserConfirmation: it should only be called from "
                       "userConfirmationHandler. For more information refer to the documentation.");
      return;
    }
  }
  handleUserConfirmation(confirmation);
}

void BCCrashes::handleUserConfirmation(std::uint64_t confirmation) {
  std::lock_guard hold(lock());
  if (confirmation == BCUserConfirmationDontSend) {
    for (std::size_t i = 0; i < unprocessedFilePaths_.size(); ++i) {
      deleteCrashReportWithFileURL(unprocessedFilePaths_[i]);
      if (unprocessedReports_[i]->incidentIdentifier())
        BCWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*unprocessedReports_[i]->incidentIdentifier());
      std::erase(crashFiles_, unprocessedFilePaths_[i]);
    }
    clearUnprocessedReports();
    clearContextHistoryAndKeepCurrentSession();
    return;
  }
  if (confirmation == BCUserConfirmationAlways)
    BCUserDefaults::shared().setObject(platform::Value(true), kUserConfirmationKey);
  const auto logs = unprocessedLogs_.value_or(std::vector<BCAppleErrorLogPtr>{});
  for (std::size_t i = 0; i < logs.size() && i < unprocessedReports_.size(); ++i) {
    const auto& log = logs[i];
    const auto& report = unprocessedReports_[i];
    const auto& path = unprocessedFilePaths_[i];
    std::optional<std::vector<BCErrorAttachmentLogPtr>> attachments;
    if (auto delegate = delegate_.lock()) attachments = delegate->attachmentsWithCrashes(*this, report);
    if (!attachments) BCLogDebug(kTag, "attachmentsWithCrashes is not implemented");
    if (auto time = log->timestamp()) {
      log->setSid(BCSessionContext::sharedInstance()->sessionIdAt(*time));
      log->setUserId(BCUserIdContext::sharedInstance()->userIdAt(*time));
    }
    // The report file goes once the log is in the store (see channelDidCompleteEnqueueingLog),
    // so a crash or kill in between sends it again at the next launch instead of losing it.
    if (log->errorId) filesAwaitingStorage_[*log->errorId] = path;
    if (channelUnit_) channelUnit_->enqueueItem(log, kFlagsCritical);
    if (attachments && report->incidentIdentifier()) sendErrorAttachments(*attachments, *report->incidentIdentifier());
    std::erase(crashFiles_, path);
  }
  clearUnprocessedReports();
  clearContextHistoryAndKeepCurrentSession();
}

void BCCrashes::sendErrorAttachments(const std::vector<BCErrorAttachmentLogPtr>& attachments,
                                     const std::string& incidentIdentifier) {
  unsigned int sent = 0;
  for (const auto& attachment : attachments) {
    if (!attachment) continue;
    attachment->errorId = incidentIdentifier;
    if (!validatePropertiesForAttachment(*attachment)) {
      BCLogError(kTag, "Not all required fields are present in BCErrorAttachmentLog.");
      continue;
    }
    if (channelUnit_) channelUnit_->enqueueItem(attachment, kFlagsNormal);
    ++sent;
  }
  if (sent >= 3)
    BCLogWarning(kTag, "A limit of 2 attachments per error report / exception might be enforced by server.");
}

bool BCCrashes::validatePropertiesForAttachment(const BCErrorAttachmentLog& attachment) {
  return attachment.errorId && !attachment.errorId->empty() && attachment.attachmentId &&
         !attachment.attachmentId->empty() && attachment.contentType && !attachment.contentType->empty() &&
         attachment.data && !attachment.data->empty();
}

void BCCrashes::deleteCrashReportWithFileURL(const std::string& path) { BCUtility::deleteFileAtURL(fs::path(path)); }

void BCCrashes::deleteAllFromCrashesDirectory() {
  std::lock_guard hold(lock());
  BCUtility::deleteItemForPathComponent(crashesPathComponent_);
  // The next take-over creates the directory again.
  BCUtility::createDirectoryForPathComponent(crashesPathComponent_);
  crashFiles_.clear();
}

void BCCrashes::clearUnprocessedReports() {
  std::lock_guard hold(lock());
  unprocessedLogs_ = std::vector<BCAppleErrorLogPtr>{};
  unprocessedReports_.clear();
  unprocessedFilePaths_.clear();
}

// ---- wrapper SDK entry points ----

std::vector<BCErrorReportPtr> BCCrashes::unprocessedCrashReports(std::chrono::milliseconds limit) {
  // A disabled or unstarted service never runs a processing pass: nothing to wait for.
  if (isStarted() && isEnabled()) {
    std::unique_lock wait(processedMutex_);
    processedChanged_.wait_for(wait, limit, [this] { return processingFinished_; });
  }
  std::lock_guard hold(lock());
  return unprocessedReports_;
}

bool BCCrashes::sendCrashReportsOrAwaitUserConfirmationForFilteredIds(const std::vector<std::string>& ids) {
  {
  std::lock_guard hold(lock());
  std::vector<BCAppleErrorLogPtr> keptLogs;
  std::vector<BCErrorReportPtr> keptReports;
  std::vector<std::string> keptPaths;
  const auto logs = unprocessedLogs_.value_or(std::vector<BCAppleErrorLogPtr>{});
  for (std::size_t i = 0; i < unprocessedReports_.size(); ++i) {
    const auto& id = unprocessedReports_[i]->incidentIdentifier();
    if (id && std::find(ids.begin(), ids.end(), *id) != ids.end()) {
      if (i < logs.size()) keptLogs.push_back(logs[i]);
      keptReports.push_back(unprocessedReports_[i]);
      keptPaths.push_back(unprocessedFilePaths_[i]);
      continue;
    }
    if (id) BCWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*id);
    deleteCrashReportWithFileURL(unprocessedFilePaths_[i]);
    std::erase(crashFiles_, unprocessedFilePaths_[i]);
  }
  unprocessedLogs_ = std::move(keptLogs);
  unprocessedReports_ = std::move(keptReports);
  unprocessedFilePaths_ = std::move(keptPaths);
  }
  return sendCrashReportsOrAwaitUserConfirmation();
}

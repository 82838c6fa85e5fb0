// The previous run's crash reports: taken over from the engine, turned into crash logs, filtered
// by the delegate and the user, and sent with their attachments.
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <set>

#include "Beacon/Internals/Context/BCSessionContext.h"
#include "Beacon/Internals/Context/BCUserIdContext.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconCrashes/BCCrashes.h"
#include "BeaconCrashes/Internals/Util/BCCrashesUtil.h"
#include "BeaconCrashes/Internals/Util/BCErrorLogFormatter.h"
#include "BeaconCrashes/Internals/Util/BCWrapperExceptionManager.h"
#include "PMCrashReporter/Source/pmcrash_log_writer.h"
#include "PMCrashReporter/Source/pmcrash_report.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "platform/app/file_io.h"
#include "platform/crypto/sha256.h"
#include "platform/exec/executor.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFlagsNormal = 1;
constexpr std::uint64_t kFlagsCritical = 2;

bool hasIgnoredSuffix(const std::string& name) {
  for (const char* suffix : {".DS_Store", ".analyzer", ".plist", ".data", ".meta", ".desc"}) {
    const std::string s = suffix;
    if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) return true;
  }
  return false;
}

// The writer stops at PMCRASH_REPORT_MAX_BYTES: a file far above that is not a report.
constexpr std::size_t kMaxReportFileBytes = 4 * PMCRASH_REPORT_MAX_BYTES;
// Beside a report while it is decoded and converted: still there at the next launch, it says that
// this report ended the process that worked on it.
constexpr const char* kProcessingMarkerSuffix = ".analyzer";

// A report file's bytes: a regular file within the cap, read without following a link or waiting
// on a FIFO.
platform::Result<std::vector<std::uint8_t>> readReport(const std::string& path) {
  return platform::readRegularFile(path, kMaxReportFileBytes);
}

void moveReportAside(const std::string& path, const std::string& why) {
  if (auto aside = BCCrashesUtil::moveAside(path))
    BCLogError(BCCrashes::kLogTag, why + "; the file is kept as " + aside->string() + " and not read again.");
  else
    BCLogError(BCCrashes::kLogTag, why + "; the file could not be moved aside and is deleted.");
  if (!BCCrashesUtil::isMovedAside(fs::path(path).filename().string())) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) fs::remove(path, ec);
  }
}

// A report decoded, with the error report it gives. Memory exhausted by a hostile file ends the
// process rather than being caught: the processing mark set around the decoding moves that file
// aside at the next launch.
struct DecodedReport {
  std::shared_ptr<BCPMCrashReport> report;
  BCErrorReportPtr errorReport;
};

platform::Result<DecodedReport> decodeReport(const std::vector<std::uint8_t>& data) {
  platform::Error error;
  auto report = BCPMCrashReport::initWithData(data, &error);
  if (!report) return error;
  auto errorReport = BCErrorLogFormatter::errorReportFromCrashReport(report);
  if (!errorReport) return platform::dataError("the report gives no error report");
  return DecodedReport{std::move(report), std::move(errorReport)};
}

// The crash log a decoded report becomes, only when it can become a request body: one that cannot
// would stay in the store unsent for ever.
platform::Result<BCAppleErrorLogPtr> crashLogOf(const BCPMCrashReport& report) {
  auto errorLog = BCErrorLogFormatter::errorLogFromCrashReport(report);
  if (!errorLog) return platform::dataError("the report gives no crash log");
  if (!errorLog->serializeLogWithPrettyPrinting(false))
    return platform::dataError("the crash log cannot be written as a request body",
                               platform::DataErrorCode::Unencodable);
  return errorLog;
}

std::string markerFor(const std::string& path) { return path + kProcessingMarkerSuffix; }

// A marker counts the works on one report (its take-over, its processing) that began and never
// ended: 0 without a marker; an empty one, from an older version, counts one.
int unfinishedWorksIn(const fs::path& marker) {
  auto read = platform::readRegularFile(marker, 64);
  if (!read) return 0;
  return std::max(1, std::atoi(std::string(read->begin(), read->end()).c_str()));
}

bool markWorkBegun(const fs::path& marker, int unfinishedBefore) {
  const std::string count = std::to_string(unfinishedBefore + 1);
  return static_cast<bool>(platform::writeFile(marker, BCData(count.begin(), count.end()), false));
}

int unfinishedProcessings(const std::string& path) { return unfinishedWorksIn(markerFor(path)); }
bool markProcessing(const std::string& path, int unfinishedBefore) {
  return markWorkBegun(markerFor(path), unfinishedBefore);
}

void unmarkProcessing(const std::string& path) {
  std::error_code ec;
  fs::remove(markerFor(path), ec);
}

// Given up after this many launches in a row ended while processing one report.
constexpr int kProcessingAttempts = 2;

}  // namespace

// ---- taking over the engine's report ----

void BCCrashes::createAnalyzerFile() {
  if (BCUtility::fileExistsForPathComponent(analyzerInProgressFilePathComponent_)) return;
  if (!BCUtility::createFileAtPathComponent(analyzerInProgressFilePathComponent_, BCData{}, false, false))
    BCLogError(BCCrashes::kLogTag, "Couldn't create crash analyzer file.");
}

void BCCrashes::removeAnalyzerFile() {
  // Gone already (with the whole folder, or never made): nothing to say.
  if (BCUtility::fileExistsForPathComponent(analyzerInProgressFilePathComponent_))
    BCUtility::deleteItemForPathComponent(analyzerInProgressFilePathComponent_);
}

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
  // The marker says an earlier take-over ended its launch. That alone does not make the report
  // broken (the launch may have ended for any other reason): it is read again, and judged by
  // whether it decodes. Only a report whose take-over ended two launches in a row is given up.
  const auto marker = BCUtility::fullURLForPathComponent(analyzerInProgressFilePathComponent_);
  const int unfinished = marker ? unfinishedWorksIn(*marker) : 0;
  if (unfinished > 0)
    BCLogWarning(BCCrashes::kLogTag, "An earlier take-over of the crash report did not finish; it is read again.");
  if (unfinished >= kTakeOverAttempts) {
    BCLogError(BCCrashes::kLogTag, "Error on loading the crash report, it will be purged.");
    setAsideEnginesReport("The crash report ended its take-over twice");
    removeAnalyzerFile();
    return;
  }
  if (!marker || !markWorkBegun(*marker, unfinished))
    BCLogError(BCCrashes::kLogTag, "Couldn't create crash analyzer file.");

  bool purge = true;
  std::string takenOver;  // the digest of the report now in the service's hands
  platform::Error error;
  auto data = pmCrashReporter_->loadPendingCrashReportDataAndReturnError(&error);
  if (!data) {
    BCLogError(BCCrashes::kLogTag, "Couldn't load crash report: " + error.description);
  } else if (auto report = BCPMCrashReport::initWithData(*data, &error); !report) {
    BCLogWarning(BCCrashes::kLogTag, "Couldn't parse crash report: " + error.description);
    removeAnalyzerFile();
    setAsideEnginesReport("The crash report cannot be decoded");
    return;
  } else if (const std::string digest = platform::sha256Hex(*data); digest == takenOverReportDigest()) {
    // Taken over at an earlier launch whose purge failed: its copy was sent (or is waiting) already.
    BCLogDebug(BCCrashes::kLogTag, "The crash report was taken over already; it is not sent again.");
    takenOver = digest;
  } else {
    const std::string component = crashesPathComponent_ + "/" + uniqueCrashFileName();
    auto saved = BCUtility::createFileAtPathComponent(component, *data, true, false);
    // The engine's copy goes only once ours is known to be complete on disk.
    auto back = saved ? readReport(saved->string()) : platform::Result<std::vector<std::uint8_t>>(platform::Error());
    if (!back || *back != *data) {
      BCLogError(BCCrashes::kLogTag,
                 "Couldn't save crash report; it stays with the crash reporter for the next launch.");
      purge = false;
    }
    auto errorReport = BCErrorLogFormatter::errorReportFromCrashReport(report);
    {
      std::lock_guard hold(lock());
      lastSessionCrashReport_ = errorReport;
    }
    if (purge) {
      BCWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport({errorReport});
      takenOver = digest;
    }
  }
  removeAnalyzerFile();
  if (!purge) return;
  if (pmCrashReporter_->purgePendingCrashReport())
    forgetTakenOverReport();
  else if (!takenOver.empty())
    // The engine's folder cannot be written: the report stays there, and the service remembers
    // that it has it, so the next launches do not take it (and send it) again.
    rememberTakenOverReport(takenOver);
}

void BCCrashes::dropPendingCrashReport() {
  if (pmCrashReporter_->purgePendingCrashReport() || !pmCrashReporter_->hasPendingCrashReport()) return;
  // Where the engine's folder cannot be written, the report is remembered as dealt with instead.
  if (auto data = pmCrashReporter_->loadPendingCrashReportData()) rememberTakenOverReport(platform::sha256Hex(*data));
}

void BCCrashes::setAsideEnginesReport(const std::string& why) {
  if (auto aside = BCCrashesUtil::moveAside(pmCrashReporter_->crashReportPath())) {
    BCLogError(BCCrashes::kLogTag, why + "; it is kept as " + aside->string() + ".");
    return;
  }
  BCLogError(BCCrashes::kLogTag, why + "; it is deleted.");
  pmCrashReporter_->purgePendingCrashReport();
}

std::string BCCrashes::takenOverReportDigest() {
  auto stored = BCUtility::loadDataForPathComponent(crashesPathComponent_ + "/" + kTakenOverFilename);
  return stored ? std::string(stored->begin(), stored->end()) : std::string();
}

void BCCrashes::rememberTakenOverReport(const std::string& digest) {
  if (digest == takenOverReportDigest()) return;
  BCUtility::createFileAtPathComponent(crashesPathComponent_ + "/" + kTakenOverFilename,
                                       BCData(digest.begin(), digest.end()), true, true);
}

void BCCrashes::forgetTakenOverReport() {
  const std::string component = crashesPathComponent_ + "/" + kTakenOverFilename;
  if (BCUtility::fileExistsForPathComponent(component)) BCUtility::deleteItemForPathComponent(component);
}

std::vector<std::string> BCCrashes::persistedCrashReports() {
  std::vector<std::string> files;
  auto entries = BCUtility::contentsOfDirectory(crashesPathComponent_, {});
  if (!entries) {
    BCLogError(BCCrashes::kLogTag, "No persisted crashes found.");
    return files;
  }
  for (const auto& entry : *entries) {
    const std::string name = entry.filename().string();
    if (hasIgnoredSuffix(name) || BCCrashesUtil::isMovedAside(name) || name == BCCrashes::kTakenOverFilename) continue;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    // What cannot be a report (a link, a FIFO, an empty file, a file larger than any report) is
    // moved aside once, never opened, and so never met again.
    if (!S_ISREG(info.st_mode)) {
      moveReportAside(entry.string(), "\"" + name + "\" in the crash reports is not a regular file");
      continue;
    }
    if (static_cast<std::uint64_t>(info.st_size) > kMaxReportFileBytes) {
      moveReportAside(entry.string(), "\"" + name + "\" is larger than any crash report");
      continue;
    }
    if (info.st_size <= 0) {
      moveReportAside(entry.string(), "\"" + name + "\" in the crash reports is empty");
      continue;
    }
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
    BCLogWarning(BCCrashes::kLogTag, "Crashes will not be processed because the application is in the background.");
    return;
  }
  BCLogDebug(BCCrashes::kLogTag, "Start delayed CrashManager processing");
  const std::terminate_handler now = std::get_terminate();
  if (exceptionHandler_ != nullptr && now != exceptionHandler_ && now != BCCrashesUncaughtCXXTerminateHandler)
    BCLogWarning(BCCrashes::kLogTag,
                 "Another exception handler was added. If this invokes any kind of exit() after processing the "
                 "exception, which causes any subsequent error handler not to be invoked, these crashes will NOT "
                 "be reported to Beacon!");
  processCrashReports();
}

void BCCrashes::processCrashReports() {
  {
    // The lock is let go before the user is asked: the main thread may need it meanwhile.
    std::lock_guard hold(lock());
    if (!isEnabled()) {
      BCLogDebug(BCCrashes::kLogTag, "Crashes service is disabled; discard all crash reports");
      deleteAllFromCrashesDirectory();
      BCWrapperExceptionManager::deleteAllWrapperExceptions();
      return;
    }
    unprocessedLogs_ = std::vector<BCAppleErrorLogPtr>{};
    unprocessedReports_.clear();
    unprocessedFilePaths_.clear();

    // Every report is decoded and converted with a marker beside it: a report that ends the process
    // (or fails in any other way) is moved aside at the next launch instead of being met at every
    // one.
    std::vector<std::pair<std::string, std::shared_ptr<BCPMCrashReport>>> decoded;
    std::vector<BCErrorReportPtr> errorReports;
    std::set<std::string> seenIds;
    const auto drop = [this](const std::string& path) { std::erase(crashFiles_, path); };
    for (const auto& path : std::vector<std::string>(crashFiles_)) {
      // A launch that ended while processing this report may have ended for any other reason:
      // the report is judged by decoding it again, unless its processing ended two launches.
      const int unfinished = unfinishedProcessings(path);
      if (unfinished >= kProcessingAttempts) {
        moveReportAside(path, "A crash report ended its processing at two earlier launches");
        unmarkProcessing(path);
        drop(path);
        continue;
      }
      auto data = readReport(path);
      if (!data) {
        if (platform::readProblem(data.error()) != platform::FileReadProblem::Missing)
          moveReportAside(path, "A crash report cannot be read: " + data.error().description);
        drop(path);
        continue;
      }
      if (data->empty()) {
        moveReportAside(path, "A crash report is empty");
        drop(path);
        continue;
      }
      markProcessing(path, unfinished);
      auto decodedReport = decodeReport(*data);
      unmarkProcessing(path);
      if (!decodedReport) {
        BCLogWarning(BCCrashes::kLogTag, "Crash report found but couldn't parse it, discard the crash report: " +
                                             decodedReport.error().description);
        moveReportAside(path, "A crash report cannot be decoded");
        drop(path);
        continue;
      }
      auto& [report, errorReport] = *decodedReport;
      // Two files of one report (a launch that ended between saving its copy and purging the
      // engine's) send it once.
      if (const auto& id = errorReport->incidentIdentifier(); id && !seenIds.insert(*id).second) {
        BCLogDebug(BCCrashes::kLogTag, "A second copy of crash report " + *id + " is deleted.");
        deleteCrashReportWithFileURL(path);
        drop(path);
        continue;
      }
      decoded.emplace_back(path, report);
      errorReports.push_back(errorReport);
    }
    BCWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport(errorReports);

    for (std::size_t i = 0; i < decoded.size(); ++i) {
      const auto& [path, report] = decoded[i];
      BCLogVerbose(BCCrashes::kLogTag, "Crash reports found");
      markProcessing(path, 0);
      auto crashLog = crashLogOf(*report);
      unmarkProcessing(path);
      if (!crashLog) {
        BCLogError(BCCrashes::kLogTag, "Couldn't convert a crash report: " + crashLog.error().description);
        moveReportAside(path, "A crash report cannot be turned into a crash log that can be sent");
        drop(path);
        continue;
      }
      const BCAppleErrorLogPtr& errorLog = *crashLog;
      const BCErrorReportPtr& errorReport = errorReports[i];
      if (automaticProcessingEnabled_ && !shouldProcessErrorReport(errorReport)) {
        BCLogDebug(BCCrashes::kLogTag,
                   "shouldProcessErrorReport returned NO, discard the crash report: " + errorLog->errorId.value_or(""));
        if (errorReport->incidentIdentifier())
          BCWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*errorReport->incidentIdentifier());
        deleteCrashReportWithFileURL(path);
        std::erase(crashFiles_, path);
        continue;
      }
      BCLogDebug(BCCrashes::kLogTag,
                 automaticProcessingEnabled_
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
    BCLogDebug(BCCrashes::kLogTag,
               "The flag for user confirmation is set to BCUserConfirmationAlways, continue sending logs");
    handleUserConfirmation(BCUserConfirmationSend);
    return alwaysSend;
  }
  if (automaticProcessingEnabled_) {
    if (!hasHandler || !userPromptedForConfirmation()) {
      BCLogDebug(BCCrashes::kLogTag,
                 "The user confirmation handler is not implemented or returned NO, continue sending logs");
      handleUserConfirmation(BCUserConfirmationSend);
    }
  } else {
    BCLogDebug(BCCrashes::kLogTag,
               "Automatic crash processing is disabled and \"AlwaysSend\" is false. Awaiting user confirmation.");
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
      BCLogError(BCCrashes::kLogTag,
                 "Incorrect usage of notifyWithUserConfirmation: it should only be called from "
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
    if (!attachments) BCLogDebug(BCCrashes::kLogTag, "attachmentsWithCrashes is not implemented");
    if (auto time = log->timestamp()) {
      // The report tells the crash's second only: the session and user are those current by the
      // end of that second, among the earlier launches' records (this launch may have begun
      // within the same second).
      const platform::Date endOfSecond = std::chrono::floor<std::chrono::seconds>(*time) + std::chrono::seconds(1);
      log->setSid(BCSessionContext::sharedInstance()->sessionIdOfEarlierLaunchAt(endOfSecond));
      log->setUserId(BCUserIdContext::sharedInstance()->userIdOfEarlierLaunchAt(endOfSecond));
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
      BCLogError(BCCrashes::kLogTag, "Not all required fields are present in BCErrorAttachmentLog.");
      continue;
    }
    if (channelUnit_) channelUnit_->enqueueItem(attachment, kFlagsNormal);
    ++sent;
  }
  if (sent >= 3)
    BCLogWarning(BCCrashes::kLogTag,
                 "A limit of 2 attachments per error report / exception might be enforced by server.");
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

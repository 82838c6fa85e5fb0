// The previous run's crash reports: taken over from the engine, turned into crash logs, filtered
// by the delegate and the user, and sent with their attachments.
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <set>
#include <tuple>

#include "Beacon/Internals/Channel/BCChannelUnitDefault.h"
#include "Beacon/Internals/Context/BCSessionContext.h"
#include "Beacon/Internals/Context/BCUserIdContext.h"
#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconCrashes/BCCrashes.h"
#include "BeaconCrashes/Internals/Util/BCCrashReportFiles.h"
#include "BeaconCrashes/Internals/Util/BCCrashesUtil.h"
#include "BeaconCrashes/Internals/Util/BCErrorLogFormatter.h"
#include "BeaconCrashes/Internals/Util/BCWrapperExceptionManager.h"
#include "PMCrashReporter/Source/pmcrash_log_writer.h"
#include "PMCrashReporter/Source/pmcrash_report.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "platform/app/file_io.h"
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

// The service's own files among the copies: the take-over's records.
bool isOwnRecord(const std::string& name) { return name.rfind("BCCrashes.", 0) == 0; }

// The temporary name of a copy being written (platform::writeFile's "<name>.tmp-XXXXXX").
constexpr const char* kTemporaryInfix = ".tmp-";

// A copy's name is the second it was taken over, with "-n" when several were in one second; the
// order of the times, then of n, then of anything else.
std::tuple<long long, long long, std::string> copyNameOrder(const std::string& name) {
  char* end = nullptr;
  const long long seconds = std::strtoll(name.c_str(), &end, 10);
  long long n = 0;
  if (end != nullptr && *end == '-') n = std::strtoll(end + 1, nullptr, 10);
  return {seconds, n, name};
}

// The crash log a decoded report becomes, only when it can become a request body: one that cannot
// would stay in the store unsent for ever.
platform::Result<BCAppleErrorLogPtr> crashLogOf(const BCPMCrashReport& report) {
  auto errorLog = BCErrorLogFormatter::errorLogFromCrashReport(report);
  if (!errorLog) return platform::dataError("the report gives no crash log");
  if (!errorLog->serializeLogWithPrettyPrinting(false))
    return platform::dataError("the crash log cannot be written as a request body",
                               platform::DataErrorCode::Unencodable);
  // Nor one the channel refuses (no binary image that tells the architecture, say): it would be
  // converted again at every launch and never sent. The channel gives a log without a time the
  // time of its enqueueing; that time alone is not asked of the report.
  const auto time = errorLog->timestamp();
  if (!time) errorLog->setTimestamp(platform::Date{});
  const bool valid = errorLog->isValid();
  errorLog->setTimestamp(time);
  if (!valid) return platform::dataError("the crash log is not valid");
  return errorLog;
}

// What keeps a file at a report's name from being read at all (a link, a FIFO, an empty file, a
// file larger than any report); none for a file that may be a report.
std::optional<std::string> notAReport(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;  // gone: the read says so
  if (!S_ISREG(info.st_mode)) return "\"" + name + "\" in the crash reports is not a regular file";
  if (static_cast<std::uint64_t>(info.st_size) > BCCrashReportFiles::kMaxReportFileBytes)
    return "\"" + name + "\" is larger than any crash report";
  if (info.st_size <= 0) return "\"" + name + "\" in the crash reports is empty";
  return std::nullopt;
}

}  // namespace

// Only names: whatever is found is judged by the processing pass, off the launch's way.
std::vector<std::string> BCCrashes::persistedCrashReports() {
  std::vector<std::string> files;
  auto entries = BCUtility::contentsOfDirectory(crashesPathComponent_, {});
  if (!entries) {
    BCLogError(BCCrashes::kLogTag, "No persisted crashes found.");
    return files;
  }
  std::set<std::string> names;
  for (const auto& entry : *entries) names.insert(entry.filename().string());
  for (const auto& entry : *entries) {
    const std::string name = entry.filename().string();
    // A report's marker left by a launch that ended between the report's removal and the marker's.
    if (const std::string suffix = ".analyzer";
        name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        names.count(name.substr(0, name.size() - suffix.size())) == 0 && !isOwnRecord(name)) {
      std::error_code ec;
      fs::remove(entry, ec);
      continue;
    }
    if (hasIgnoredSuffix(name) || BCCrashesUtil::isMovedAside(name) || isOwnRecord(name)) continue;
    // A copy still being written by a take-over (another copy's), or left by one that died: the
    // dead one's goes, and the report it was copying is still with the engine.
    if (const auto infix = name.find(kTemporaryInfix); infix != std::string::npos) {
      platform::removeStaleTemporaries(entry.parent_path() / name.substr(0, infix));
      continue;
    }
    std::error_code ec;
    if (fs::symlink_status(entry, ec).type() == fs::file_type::directory) continue;
    files.push_back(entry.string());
  }
  // Oldest first: the copies are named by the time they were taken over.
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return copyNameOrder(fs::path(a).filename().string()) < copyNameOrder(fs::path(b).filename().string());
  });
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

bool BCCrashes::takeReport(const std::string& path) {
  if (processExiting_) return false;
  switch (reportGuard_.take(path)) {
    case BCCrashReportGuard::Take::Held: return true;
    case BCCrashReportGuard::Take::KeepAside:
      keepReportAside(path, "A crash report was being processed when two earlier launches ended");
      return false;
    case BCCrashReportGuard::Take::Unmarkable:
      BCLogError(BCCrashes::kLogTag, "Couldn't mark crash report " + fs::path(path).filename().string() +
                                         " as being processed; it stays for a launch that can.");
      releaseCrashFile(path);
      {
        std::lock_guard hold(lock());
        std::erase(crashFiles_, path);
      }
      return false;
    case BCCrashReportGuard::Take::Closed: return false;
  }
  return false;
}

void BCCrashes::putReportDown(const std::string& path) { reportGuard_.putDown(path); }

void BCCrashes::keepReportAside(const std::string& path, const std::string& why) {
  BCCrashReportFiles::moveAside(path, why);
  reportGuard_.finish(path);
  releaseCrashFile(path);
  std::lock_guard hold(lock());
  std::erase(crashFiles_, path);
}

void BCCrashes::processCrashReports() {
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(&BCCrashes::stopProcessingAtExit); });
  std::lock_guard pass(processingPassMutex_);
  std::vector<std::string> files;
  {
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
    files = crashFiles_;
  }
  // The engine's reports the launch left to this pass join those waiting in the folder.
  if (pmCrashReporter_ && reportsLeftWithEngine_.exchange(false)) {
    BCLogDebug(BCCrashes::kLogTag, "Taking over the crash reports the launch left to this pass.");
    takeOverCrashReports(pmCrashReporter_->pendingCrashReportPaths());
    files = persistedCrashReports();
    std::lock_guard hold(lock());
    crashFiles_ = files;
  }

  // Each step of a report's work (its reading and decoding, its conversion and the delegate's
  // filter, its log's way into the channel and the store's save of it) runs under its guard, one
  // report at a time: a report that ends the process is kept aside at a later launch instead of
  // being met at every one, and a launch that ends counts against the report it was working on
  // then, and no other. The service's lock is taken only to change its lists.
  //
  // A backlog is worked through in shares of kReportsHeldAtOnce reports, each share claimed,
  // decoded, filtered and handed to the channel before the next is claimed: the descriptors the
  // launch holds do not grow with the backlog. And each report is handed over only while the store
  // has room to spare (see handleUserConfirmation): a backlog larger than the store reaches it at
  // the channel's pace, and no crash log is evicted from it to make room for another. A share that
  // waits for the user's answer, or for the wrapper's call (automatic processing off), is the
  // pass's last: the rest wait for a later launch.
  std::set<std::string> seenIds;
  sendingStalled_ = false;
  for (std::size_t next = 0; next < files.size();)
    if (!processCrashReportShare(files, next, seenIds)) break;
  reportsLeftInPass_ = false;
}

bool BCCrashes::processCrashReportShare(const std::vector<std::string>& files, std::size_t& next,
                                        std::set<std::string>& seenIds) {
  std::vector<std::pair<std::string, std::shared_ptr<BCPMCrashReport>>> decoded;
  std::vector<BCErrorReportPtr> errorReports;
  const auto finished = [this](const std::string& path) {
    reportGuard_.finish(path);
    releaseCrashFile(path);
    std::lock_guard hold(lock());
    std::erase(crashFiles_, path);
  };
  for (; next < files.size() && decoded.size() < kReportsHeldAtOnce; ++next) {
    const auto& path = files[next];
    if (processExiting_) return false;
    // What cannot be a report is kept aside once, never opened, and so never met again.
    if (const auto why = notAReport(path)) {
      keepReportAside(path, *why);
      continue;
    }
    // Processed and sent by one launch only: a copy another launch holds is left to it.
    if (!holdCrashFile(path)) {
      std::lock_guard hold(lock());
      std::erase(crashFiles_, path);
      continue;
    }
    // A copy this launch took over was decoded then.
    auto decodedReport = takeDecodedCrashFile(path);
    if (!decodedReport) {
      if (!takeReport(path)) {
        releaseCrashFile(path);
        continue;
      }
      BCLogVerbose(BCCrashes::kLogTag, "Reading crash report " + fs::path(path).filename().string() + ".");
      auto data = readHeldCrashFile(path);
      if (!data) {
        if (platform::readProblem(data.error()) != platform::FileReadProblem::Missing) {
          keepReportAside(path, "A crash report cannot be read: " + data.error().description);
          continue;
        }
        finished(path);
        continue;
      }
      if (data->empty()) {
        keepReportAside(path, "A crash report is empty");
        continue;
      }
      auto decoded = BCCrashReportFiles::decode(*data);
      if (!decoded) {
        BCLogWarning(BCCrashes::kLogTag, "Crash report found but couldn't parse it, discard the crash report: " +
                                             decoded.error().description);
        keepReportAside(path, "A crash report cannot be decoded");
        continue;
      }
      decodedReport = std::move(*decoded);
      putReportDown(path);
    }
    auto& [report, errorReport] = *decodedReport;
    // Two files of one report (a launch that ended between saving its copy and purging the
    // engine's) send it once.
    if (const auto& id = errorReport->incidentIdentifier(); id && !seenIds.insert(*id).second) {
      BCLogDebug(BCCrashes::kLogTag, "A second copy of crash report " + *id + " is deleted.");
      deleteCrashReportWithFileURL(path);
      finished(path);
      continue;
    }
    decoded.emplace_back(path, report);
    errorReports.push_back(errorReport);
  }
  BCWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport(errorReports);

  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto& [path, report] = decoded[i];
    if (processExiting_) return false;
    BCLogVerbose(BCCrashes::kLogTag, "Crash reports found");
    if (!takeReport(path)) {
      releaseCrashFile(path);
      continue;
    }
    // Named, as every step of a report's work is, so that tests can stop a launch there.
    BCLogVerbose(BCCrashes::kLogTag, "Converting crash report " + fs::path(path).filename().string() + ".");
    auto crashLog = crashLogOf(*report);
    if (!crashLog) {
      BCLogError(BCCrashes::kLogTag, "Couldn't convert a crash report: " + crashLog.error().description);
      keepReportAside(path, "A crash report cannot be turned into a crash log that can be sent");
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
      finished(path);
      continue;
    }
    BCLogDebug(BCCrashes::kLogTag,
               automaticProcessingEnabled_
                   ? "shouldProcessErrorReport is not implemented or returned YES, processing the crash report: " +
                         errorLog->errorId.value_or("")
                   : "Automatic crash processing is disabled, storing the crash report for later processing: " +
                         errorLog->errorId.value_or(""));
    putReportDown(path);
    std::lock_guard hold(lock());
    unprocessedLogs_->push_back(errorLog);
    unprocessedReports_.push_back(errorReport);
    unprocessedFilePaths_.push_back(path);
  }
  reportsLeftInPass_ = next < files.size();
  if (automaticProcessingEnabled_) sendCrashReportsOrAwaitUserConfirmation();
  if (processExiting_ || next >= files.size()) return false;
  bool awaiting = false;
  {
    std::lock_guard hold(lock());
    awaiting = !unprocessedReports_.empty();
  }
  if (awaiting || !automaticProcessingEnabled_ || sendingStalled_) {
    BCLogDebug(BCCrashes::kLogTag,
               std::to_string(files.size() - next) + " more crash report(s) wait for a later launch.");
    return false;
  }
  return true;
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
      return alwaysSend;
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
  std::unique_lock hold(lock());
  if (confirmation == BCUserConfirmationDontSend) {
    for (std::size_t i = 0; i < unprocessedFilePaths_.size(); ++i) {
      deleteCrashReportWithFileURL(unprocessedFilePaths_[i]);
      reportGuard_.finish(unprocessedFilePaths_[i]);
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
  // The waiting reports are taken out of the lists at once and sent without the service's lock:
  // the program's own logs take it as they are tracked, and must not wait for the reports (the
  // delegate's attachments, the enqueues, however many reports wait).
  const auto logs = unprocessedLogs_.value_or(std::vector<BCAppleErrorLogPtr>{});
  const auto reports = unprocessedReports_;
  const auto paths = unprocessedFilePaths_;
  clearUnprocessedReports();
  hold.unlock();
  const std::size_t count = std::min({logs.size(), reports.size(), paths.size()});
  for (std::size_t i = 0; i < count; ++i) {
    const auto& log = logs[i];
    const auto& report = reports[i];
    const auto& path = paths[i];
    // The next report only while the store, the crash logs not sent yet in it, has room to spare
    // (on a thread of the pass; the main thread, answering for the user, hands over one share at
    // most). A channel that sends none for long leaves this report and the rest on disk for a
    // later launch.
    if (!platform::isMainThread() && !waitForRoomInStore()) {
      if (!processExiting_) {
        sendingStalled_ = true;
        BCLogWarning(BCCrashes::kLogTag, "The crash logs in the store are not being sent; " +
                                             std::to_string(count - i) + " crash report(s) wait for a later launch.");
      }
      for (std::size_t j = i; j < count; ++j) {
        releaseCrashFile(paths[j]);
        std::lock_guard erase(lock());
        std::erase(crashFiles_, paths[j]);
      }
      break;
    }
    // Taken again for its log's way into the channel. One that cannot be marked now stays on disk
    // for a later launch.
    if (!takeReport(path)) {
      releaseCrashFile(path);
      std::lock_guard erase(lock());
      std::erase(crashFiles_, path);
      continue;
    }
    BCLogVerbose(BCCrashes::kLogTag, "Enqueueing crash report " + fs::path(path).filename().string() + ".");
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
    const bool awaitStore = log->errorId && channelUnit_;
    if (awaitStore) {
      std::lock_guard awaiting(lock());
      filesAwaitingStorage_[*log->errorId] = path;
      std::lock_guard store(storeWaitMutex_);
      awaitedCrashLog_ = *log->errorId;
      awaitedCrashLogReachedChannel_ = false;
    }
    if (channelUnit_) channelUnit_->enqueueItem(log, kFlagsCritical);
    if (attachments && report->incidentIdentifier()) sendErrorAttachments(*attachments, *report->incidentIdentifier());
    // Still held through the store's save of its log (the archive of a large crash log can end
    // the process), which the channel runs later on its queue: the channel's report of the save
    // finishes it (stored) or puts it down (not stored). The next report waits until then, so
    // one report is held at a time, and a launch ended by the save counts against this one.
    if (!awaitStore || !waitUntilStoreIsDoneWith(*log->errorId)) putReportDown(path);
    std::lock_guard erase(lock());
    std::erase(crashFiles_, path);
  }
  // The sessions and users of the reports the pass has still to send stay known.
  if (!reportsLeftInPass_) clearContextHistoryAndKeepCurrentSession();
}

bool BCCrashes::waitUntilStoreIsDoneWith(const std::string& errorId) {
  std::unique_lock wait(storeWaitMutex_);
  const auto done = [&] { return awaitedCrashLog_ != errorId || processExiting_; };
  // An enqueue that refused the log (not valid) never reports back.
  if (!awaitedCrashLogReachedChannel_ && !done()) {
    awaitedCrashLog_.reset();
    return false;
  }
  const bool reported = storeWaitChanged_.wait_for(wait, kStoreWaitLimit, done);
  const bool stored = awaitedCrashLog_ != errorId;
  if (!reported)
    BCLogWarning(BCCrashes::kLogTag, "The store has not reported the crash log " + errorId + " saved yet; going on.");
  if (awaitedCrashLog_ == errorId) awaitedCrashLog_.reset();
  // Not yet reported: the channel's report puts it down or finishes it, whenever it comes.
  return stored || !reported || processExiting_;
}

bool BCCrashes::waitForRoomInStore() {
  const auto* unit = dynamic_cast<BCChannelUnitDefault*>(channelUnit_.get());
  const auto storage = unit != nullptr ? unit->storage() : nullptr;
  auto* store = dynamic_cast<BCDBStorage*>(storage.get());
  if (store == nullptr) return !processExiting_;
  for (;;) {
    std::uint64_t sent = 0;
    {
      std::lock_guard wait(storeWaitMutex_);
      if (processExiting_) return false;
      sent = crashLogsSent_;
    }
    // A store that cannot be read now says nothing against going on: its own limit still holds.
    const auto used = store->usedBytes();
    if (!used || *used < store->maxSizeInBytes() / kStoreShareForBacklog) return !processExiting_;
    std::unique_lock wait(storeWaitMutex_);
    if (!storeWaitChanged_.wait_for(wait, kSendingStallLimit,
                                    [&] { return processExiting_ || crashLogsSent_ != sent; }))
      return false;
  }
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

void BCCrashes::deleteCrashReportWithFileURL(const std::string& path) {
  BCUtility::deleteFileAtURL(fs::path(path));
  releaseCrashFile(path);
}

void BCCrashes::deleteAllFromCrashesDirectory() {
  std::lock_guard hold(lock());
  BCUtility::deleteItemForPathComponent(crashesPathComponent_);
  heldCrashFiles_.clear();
  reportGuard_.forgetAll();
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
      reportGuard_.finish(unprocessedFilePaths_[i]);
      std::erase(crashFiles_, unprocessedFilePaths_[i]);
    }
    unprocessedLogs_ = std::move(keptLogs);
    unprocessedReports_ = std::move(keptReports);
    unprocessedFilePaths_ = std::move(keptPaths);
  }
  return sendCrashReportsOrAwaitUserConfirmation();
}

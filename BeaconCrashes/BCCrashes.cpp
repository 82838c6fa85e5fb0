/*
 * Runs the crash service's life cycle. One process-wide instance sits behind a mutex and slot that
 * are never freed. Starting joins the channel group and reads back the crash-time log buffer
 * before the base class makes the "Crashes" unit. Enabling configures the crash engine once, takes
 * over earlier reports and either schedules the delayed pass or marks processing finished;
 * disabling deletes every crash file, buffer and pending engine report. The static application
 * calls all go through sharedInstance(). Handled errors are enqueued as logs, send events reach a
 * weakly held delegate on the main queue, and an uncaught C++ exception is written into the report
 * before abort().
 */
#include "BeaconCrashes/BCCrashes.h"

#include <mutex>

#include "Beacon/BCBeacon.h"
#include "Beacon/Internals/Context/BCDeviceTracker.h"
#include "Beacon/Internals/Context/BCSessionContext.h"
#include "Beacon/Internals/Context/BCUserIdContext.h"
#include "Beacon/Internals/Util/BCEncrypter.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconCrashes/BCWrapperCrashesHelper.h"
#include "BeaconCrashes/Internals/Util/BCCrashesLogBuffer.h"
#include "BeaconCrashes/Internals/Util/BCCrashesUtil.h"
#include "BeaconCrashes/Internals/Util/BCErrorLogFormatter.h"
#include "BeaconCrashes/Internals/Util/BCWrapperExceptionManager.h"
#include "BeaconCrashes/Model/BCHandledErrorLog.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "PMCrashReporter/Source/pmcrash_reporter_crash_time.h"
#include "platform/app/memory_pressure_source.h"
#include "platform/crash/pm_debugger.h"
#include "platform/crash/pm_report_file.h"
#include "platform/crypto/uuid.h"
#include "platform/exec/executor.h"

namespace {

constexpr const char* kTag = BCCrashes::kLogTag;

// Never destroyed: the telemetry's threads, and the handler of an uncaught C++ exception, still
// use them while static objects go at exit.
std::mutex& sharedMutex() {
  static auto* const mutex = new std::mutex();
  return *mutex;
}
// The slot is empty until the first sharedInstance() call and again after resetSharedInstance();
// the next call after a reset builds a new service.
std::shared_ptr<BCCrashes>& sharedSlot() {
  static auto* const instance = new std::shared_ptr<BCCrashes>();
  return *instance;
}

// Registered through kCrashCallbacks with the engine, so it runs inside the engine's crash
// handling; its three arguments are ignored and it only writes the log buffer, so those logs can
// be read back at the next launch.
void bc_save_log_buffer_callback(siginfo_t* info, ucontext_t* uap, void* context) {
  (void)info, (void)uap, (void)context;
  bc_save_log_buffer();
}

// Has static storage because setCrashCallbacks keeps only its address, which must stay valid for
// as long as the process runs.
const PMCrashReporterCallbacks kCrashCallbacks = {0, nullptr, bc_save_log_buffer_callback};

bool isDebuggerAttached() { return pm_debugger_attached(); }

}  // namespace

// appStartTime_ is read later as the start time of every handled error report. The analyzer
// marker's path is the crashes directory joined with "/" and kAnalyzerFilename.
BCCrashes::BCCrashes() {
  BCCrashesModelClasses::registerAll();
  appStartTime_ = std::chrono::system_clock::now();
  crashesPathComponent_ = BCCrashesUtil::crashesDir();
  logBufferPathComponent_ = BCCrashesUtil::logBufferDir();
  analyzerInProgressFilePathComponent_ = crashesPathComponent_ + "/" + kAnalyzerFilename;
  channelUnitConfiguration_ = std::make_shared<const BCChannelUnitConfiguration>(kServiceName, 2, 1, 1, 3);
  targetTokenEncrypter_ = std::make_shared<BCEncrypter>();
  setupLogBuffer();
}

// Stops the timer and the memory pressure watch before the members they would reach are destroyed.
BCCrashes::~BCCrashes() {
  delayedProcessingTimer_.cancel();
  if (memoryPressureSource_) memoryPressureSource_->cancel();
}

// Creates the instance lazily under the shared mutex, so callers racing on first use all get the
// same object.
std::shared_ptr<BCCrashes> BCCrashes::sharedInstance() {
  std::lock_guard hold(sharedMutex());
  if (!sharedSlot()) sharedSlot() = std::make_shared<BCCrashes>();
  return sharedSlot();
}

void BCCrashes::resetSharedInstance() {
  std::lock_guard hold(sharedMutex());
  sharedSlot().reset();
}

// The flag is set before anything else so the processing pass sees it between two reports. The
// slot is copied under the mutex and used after it is released, so other callers of
// sharedInstance() are not blocked.
void BCCrashes::stopProcessingAtExit() {
  processExiting_ = true;
  std::shared_ptr<BCCrashes> self;
  {
    std::lock_guard hold(sharedMutex());
    self = sharedSlot();
  }
  // The report a step was working on when the program chose to end: nothing went wrong with it,
  // and the next launch takes it again as it found it.
  if (self) {
    self->reportGuard_.close();
    // A pass waiting for the store or the channel stops now.
    std::lock_guard store(self->storeWaitMutex_);
    // The notify is made while holding storeWaitMutex_, so a waiter that has just checked
    // processExiting_ but not yet begun waiting cannot miss the wake-up.
    self->storeWaitChanged_.notify_all();
  }
}

// The factory hands back the shared instance, so the service registry and the static calls work on
// one object.
BCServiceClass BCCrashes::serviceClass() {
  return {"BCCrashes", [] { return std::shared_ptr<BCServiceAbstract>(sharedInstance()); }};
}

// ---- start ----

void BCCrashes::startWithChannelGroup(const std::shared_ptr<BCChannelGroupProtocol>& channelGroup,
                                      const std::optional<std::string>& appSecret,
                                      const std::optional<std::string>& transmissionTargetToken, bool fromApplication) {
  // A delegate of the group before its "Crashes" unit exists: that unit may send a crash log an
  // earlier launch stored as soon as it is made, and the service must hear of it so as not to
  // store that crash again from its report file.
  channelGroup->addDelegate(shared_from_this());
  // The buffered logs are read before the "Crashes" unit exists: when that unit sends a copy of one
  // that it stored just before the crash, the service knows the log already.
  const auto recovered = readLogBuffer();
  // The base class creates channelUnit_ here, so the recovered logs can only be enqueued once this
  // call has returned.
  BCServiceAbstract::startWithChannelGroup(channelGroup, appSecret, transmissionTargetToken, fromApplication);
  enqueueRecoveredLogs(recovered);
  // Reads and clears the previous launch's memory warning flag, but only while the service is
  // enabled.
  processMemoryWarningInLastSession();
  BCLogVerbose(kTag, "Started crash service.");
}

void BCCrashes::updateConfigurationWithAppSecret(const std::optional<std::string>& appSecret,
                                                 const std::optional<std::string>& transmissionTargetToken) {
  // The buffer left by a crash is dealt with before the base class applies the new secret.
  processLogBufferAfterCrash();
  BCServiceAbstract::updateConfigurationWithAppSecret(appSecret, transmissionTargetToken);
}

// ---- enabling ----

void BCCrashes::applyEnabledState(bool isEnabled) {
  BCServiceAbstract::applyEnabledState(isEnabled);
  if (isEnabled) {
    auto setup = BCWrapperCrashesHelper::getCrashHandlerSetupDelegate();
    bool enableUncaughtExceptionHandler = true;
    if (setup) {
      // A setup delegate that gives no answer leaves the default of true in place.
      if (auto answer = setup->shouldEnableUncaughtExceptionHandler()) enableUncaughtExceptionHandler = *answer;
      setup->willSetUpCrashHandlers();
    }
    // A first configuration takes the previous run's report over itself, before it enables the
    // engine; a later enabling takes over whatever the engine holds now.
    const bool configuredBefore = pmCrashReporter_ != nullptr;
    configureCrashReporterWithUncaughtExceptionHandlerEnabled(enableUncaughtExceptionHandler);
    if (setup) setup->didSetUpCrashHandlers();

    // The memory source holds only a weak pointer, so it never keeps the service alive; a warning
    // that arrives after the service is gone is dropped.
    std::weak_ptr<BCCrashes> weak = std::static_pointer_cast<BCCrashes>(shared_from_this());
    // Cancelling the old source first means enabling twice never leaves two watchers running.
    if (memoryPressureSource_) memoryPressureSource_->cancel();
    memoryPressureSource_ = platform::MemoryPressureSource::create([weak] {
      if (auto self = weak.lock()) self->didReceiveMemoryWarning();
    });

    // For example: on the first enabling pmCrashReporter_ is null, so configuredBefore is false,
    // and the configure call has already taken the reports over itself. On a later enabling the
    // reporter exists, configure returns early, and the take-over happens here.
    if (configuredBefore) takeOverPreviousCrashReport();
    const auto files = persistedCrashReports();
    {
      std::lock_guard hold(lock());
      crashFiles_ = files;
    }
    // Processing is scheduled when "crashes" holds copies or the engine still has reports beyond
    // those taken at launch. Otherwise the first pass counts as done at once, so
    // unprocessedCrashReports() waiters return, and no old session history is needed.
    if (!files.empty() || reportsLeftWithEngine_) {
      startDelayedCrashProcessing();
    } else {
      signalProcessingFinished();
      clearContextHistoryAndKeepCurrentSession();
    }
    if (isDebuggerAttached())
      BCLogInfo(kTag,
                "Crashes service has been enabled but the service cannot detect crashes due to running the "
                "application with a debugger attached.");
    else
      BCLogInfo(kTag, "Crashes service has been enabled.");
    return;
  }

  // Disabling: the watcher and timer are stopped first, so no warning or delayed pass runs while
  // the files are being removed.
  if (memoryPressureSource_) {
    memoryPressureSource_->cancel();
    memoryPressureSource_.reset();
  }
  delayedProcessingTimer_.cancel();
  BCLogDebug(kTag, "Cleaning up all crash files.");
  BCWrapperExceptionManager::deleteAllWrapperExceptions();
  deleteAllFromCrashesDirectory();
  emptyLogBufferFiles();
  removeAnalyzerFile();
  // Purging the engine's pending reports stops a crash seen while the service was on from being
  // taken over after it is enabled again.
  if (pmCrashReporter_)
    for (const auto& path : pmCrashReporter_->pendingCrashReportPaths())
      pmCrashReporter_->purgePendingCrashReport(path);
  clearUnprocessedReports();
  clearContextHistoryAndKeepCurrentSession();
  BCUserDefaults::shared().removeObjectForKey(kMemoryWarningKey);
  BCLogInfo(kTag, "Crashes service has been disabled.");
}

void BCCrashes::configureCrashReporterWithUncaughtExceptionHandlerEnabled(bool enableUncaughtExceptionHandler) {
  // Configuration happens at most once per instance; a failed attempt leaves the reporter null, so
  // the next enabling tries again.
  if (pmCrashReporter_) {
    BCLogDebug(kTag, "Already configured PMCrashReporter.");
    return;
  }
  BCLogDebug(kTag, enableUncaughtExceptionHandler
                       ? "EnableUncaughtExceptionHandler is set to YES"
                       : "EnableUncaughtExceptionHandler is set to NO, we're running in a Corvane runtime.");
  // The BSD signal handler is the default; the Mach one is used unless
  // disableMachExceptionHandler() was called first.
  std::uint64_t signalHandlerType = PMCrashReporterSignalHandlerTypeBSD;
  if (enableMachExceptionHandler_) {
    signalHandlerType = PMCrashReporterSignalHandlerTypeMach;
    BCLogVerbose(kTag, "Enabled Mach exception handler.");
  }
  auto config = std::make_shared<BCPMCrashReporterConfig>(signalHandlerType, PMCrashReporterSymbolicationStrategyNone,
                                                          enableUncaughtExceptionHandler);
  auto reporter = BCPMCrashReporter::initWithConfiguration(config);
  if (!reporter) {
    BCLogError(kTag, "Could not enable crash reporter: " + reporter.errorMessage());
    return;
  }
  pmCrashReporter_ = std::move(*reporter);
  // Before the engine is enabled: a crash of this launch then writes its report only where the
  // previous one was copied from.
  takeOverPreviousCrashReport();
  // With a debugger attached the reporter is kept, so earlier reports are still taken over, but
  // the engine is never enabled and no exception handler is registered.
  if (isDebuggerAttached()) {
    BCLogWarning(kTag, "Detecting crashes is NOT enabled due to running the app with a debugger attached.");
    return;
  }
  // Comparing the terminate handler before and after enabling shows whether the engine installed
  // one of its own.
  const std::terminate_handler before = std::get_terminate();
  pmCrashReporter_->setCrashCallbacks(&kCrashCallbacks);
  platform::Error error;
  if (!pmCrashReporter_->enableCrashReporterAndReturnError(&error))
    BCLogError(kTag, "Could not enable crash reporter: " + error.description);
  const std::terminate_handler after = std::get_terminate();
  // If the handler changed, it is kept. If it did not change but the uncaught handler was turned
  // off for a wrapper SDK, any existing handler is still kept. For example, with the same non-null
  // handler and enableUncaughtExceptionHandler true, the error branch runs and exceptionHandler_
  // stays null.
  if (after != nullptr && after != before) {
    exceptionHandler_ = after;
    BCLogDebug(kTag, "Exception handler successfully initialized.");
  } else if (!enableUncaughtExceptionHandler && after != nullptr) {
    exceptionHandler_ = after;
    BCLogDebug(kTag,
               "Exception handler successfully initialized but it has not been registered due to the wrapper SDK.");
  } else {
    BCLogError(kTag, "Exception handler could not be set. Make sure there is no other exception handler set up!");
  }
  // Registered even when enabling failed or no handler was found; the handler itself checks
  // exceptionHandler_.
  BCCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(&BCCrashes::uncaughtCXXExceptionHandler);
}

void BCCrashes::takeOverPreviousCrashReport() {
  // (No reporter when the process has no name to file its reports under: logged, nothing to read.)
  if (!pmCrashReporter_) return;
  // Enabling from a disabled state: a report written while the service was off is dropped.
  if (!isEnabled()) dropPendingCrashReport();
  // A crash whose writer was killed before its first byte leaves an empty file (of mode 0 before
  // its lock) that would otherwise stand there as a report being written, for ever.
  for (const auto& name : pm_report_files_remove_unwritten(pmCrashReporter_->crashReportDirectory().c_str(),
                                                           kPMCrashReporterReportExtension))
    BCLogWarning(kTag, "Removed the crash report file " + name + ", which its writer left empty.");
  // When no report is pending, didCrashInLastSession_ keeps its current value, which starts as
  // false.
  if (!pmCrashReporter_->hasPendingCrashReport()) return;
  didCrashInLastSession_ = true;
  BCLogDebug(kTag, "The application crashed in the last session.");
  handleLatestCrashReport();
}

void BCCrashes::uncaughtCXXExceptionHandler(const BCCrashesCXXExceptionDetails* details) {
  // The process is going down: this runs once, on the terminating thread, and never returns.
  static std::atomic<bool> entered{false};
  // exchange returns the earlier value, so only the first call records the exception; any later
  // call goes straight to abort().
  if (!entered.exchange(true)) {
    BCCrashesCXXExceptionWrapperException exception(details);
    std::shared_ptr<BCCrashes> self;
    {
      std::lock_guard hold(sharedMutex());
      self = sharedSlot();
    }
    // The engine's uncaught-exception path: the exception, with the throw-site stack, goes into
    // the report the abort below writes.
    if (self && self->exceptionHandler_ != nullptr) {
      const auto frames = exception.callStackReturnAddresses();
      BCpmcrash_log_writer_set_exception(&g_crash_context.writer, exception.name().c_str(), exception.reason().c_str(),
                                         frames.data(), frames.size());
    }
  }
  abort();
}

// ---- memory warnings and histories ----

void BCCrashes::didReceiveMemoryWarning() {
  BCLogDebug(kTag, "The application received a low memory warning.");
  // Persisted so that the next launch's processMemoryWarningInLastSession() can report it.
  BCUserDefaults::shared().setObject(platform::Value(true), kMemoryWarningKey);
}

void BCCrashes::processMemoryWarningInLastSession() {
  if (!isEnabled()) return;
  auto stored = BCUserDefaults::shared().objectForKey(kMemoryWarningKey);
  // Counts as a warning only if the stored value is present, is a bool and is true; a value of any
  // other type reads as no warning.
  didReceiveMemoryWarningInLastSession_ = stored && stored->asBool() && *stored->asBool();
  if (didReceiveMemoryWarningInLastSession_)
    BCLogDebug(kTag, "The application received a low memory warning in the last session.");
  // Removed even when false, so each launch sees only the launch directly before it.
  BCUserDefaults::shared().removeObjectForKey(kMemoryWarningKey);
}

void BCCrashes::clearContextHistoryAndKeepCurrentSession() {
  BCDeviceTracker::sharedInstance()->clearDevices();
  BCSessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(true);
  BCUserIdContext::sharedInstance()->clearUserIdHistory();
}

// ---- the public face ----

void BCCrashes::generateTestCrash() {
  auto self = sharedInstance();
  std::lock_guard hold(self->lock());
  if (!self->canBeUsed()) return;
  // The log message treats environment value 0 as App Store; in that case no crash is raised.
  if (BCUtility::currentAppEnvironment() == 0) {
    BCLogWarning(kTag, "GenerateTestCrash was just called in an App Store environment. The call will be ignored.");
    return;
  }
  if (isDebuggerAttached())
    BCLogWarning(kTag, "The debugger is attached. The following crash cannot be detected by the SDK!");
  // Raises a trap signal for the engine's handlers to catch, while the service's lock is still
  // held.
  __builtin_trap();
}

// These flags are set only while enabling; before that they read false.
bool BCCrashes::hasCrashedInLastSession() { return sharedInstance()->didCrashInLastSession_; }
bool BCCrashes::hasReceivedMemoryWarningInLastSession() {
  return sharedInstance()->didReceiveMemoryWarningInLastSession_;
}
void BCCrashes::setUserConfirmationHandler(UserConfirmationHandler handler) {
  sharedInstance()->setUserConfirmationHandlerOnInstance(std::move(handler));
}
void BCCrashes::setUserConfirmationHandlerOnInstance(UserConfirmationHandler handler) {
  std::lock_guard hold(lock());
  userConfirmationHandler_ = std::move(handler);
}
void BCCrashes::notifyWithUserConfirmationValue(std::uint64_t confirmation) {
  sharedInstance()->notifyWithUserConfirmation(confirmation);
}
BCErrorReportPtr BCCrashes::lastSessionCrashReport() { return sharedInstance()->getLastSessionCrashReport(); }
BCErrorReportPtr BCCrashes::getLastSessionCrashReport() {
  std::lock_guard hold(lock());
  return lastSessionCrashReport_;
}
void BCCrashes::disableMachExceptionHandler() { sharedInstance()->setEnableMachExceptionHandler(false); }
void BCCrashes::setDelegate(const std::shared_ptr<BCCrashesDelegate>& delegate) {
  sharedInstance()->setDelegateOnInstance(delegate);
}

// ---- handled errors ----

std::optional<std::string> BCCrashes::trackModelException(
    const BCExceptionPtr& exception, const std::optional<std::map<std::string, std::string>>& properties,
    const std::optional<std::vector<BCErrorAttachmentLogPtr>>& attachments) {
  std::lock_guard hold(lock());
  // Returns no id when the service cannot be used, is disabled, or a UUID cannot be made.
  if (!canBeUsed() || !isEnabled()) return std::nullopt;
  auto log = std::make_shared<BCHandledErrorLog>();
  log->setUserId(BCUserIdContext::sharedInstance()->userId());
  auto errorId = platform::uuidV4String();
  if (!errorId) return std::nullopt;
  log->errorId = *errorId;
  log->exception = exception;
  if (properties && !properties->empty())
    log->setProperties(BCUtility::validateProperties(*properties, "ErrorLog: " + *errorId, *log->type()));
  channelUnit_->enqueueItem(log, 1);
  // Attachments go after the log and are tied to it by the same error id, which is also returned
  // to the caller.
  if (attachments) sendErrorAttachments(*attachments, *errorId);
  return *errorId;
}

BCErrorReportPtr BCCrashes::buildHandledErrorReportWithErrorID(const std::string& errorId) {
  // A handled report carries only its id, the app's start time, the current time and the device;
  // every other field is empty.
  return std::make_shared<BCErrorReport>(errorId, std::nullopt, std::nullopt, std::nullopt, std::nullopt, appStartTime_,
                                         std::chrono::system_clock::now(), BCDeviceTracker::sharedInstance()->device(),
                                         0);
}

// ---- send events to the delegate ----

void BCCrashes::forwardSendEvent(const BCLogPtr& log,
                                 std::function<void(BCCrashesDelegate&, BCCrashes&, const BCErrorReportPtr&)> call) {
  auto delegate = delegate_.lock();
  if (!delegate) return;
  // Logs that are not BCAppleErrorLog produce no delegate event.
  auto errorLog = std::dynamic_pointer_cast<BCAppleErrorLog>(log);
  if (!errorLog) return;
  auto report = BCErrorLogFormatter::errorReportFromLog(*errorLog);
  // The closure holds strong pointers to the delegate and the service, so both live until the main
  // queue runs the call.
  auto self = std::static_pointer_cast<BCCrashes>(shared_from_this());
  platform::Executor::shared().mainQueue()->async(
      [delegate, self, report, call = std::move(call)] { call(*delegate, *self, report); });
}

void BCCrashes::channelWillSendLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) {
  // The service records the send before the delegate hears of it, so its own bookkeeping never
  // waits on the main queue.
  noteLogSent(channel, log);
  forwardSendEvent(
      log, [](BCCrashesDelegate& d, BCCrashes& c, const BCErrorReportPtr& r) { d.crashesWillSendErrorReport(c, r); });
}

void BCCrashes::channelDidSucceedSendingLog(BCChannelUnitProtocol&, const BCLogPtr& log) {
  // A successful send is counted first; that count is what waitForRoomInStore uses to tell a
  // stalled channel.
  noteCrashLogSent(log);
  forwardSendEvent(log, [](BCCrashesDelegate& d, BCCrashes& c, const BCErrorReportPtr& r) {
    d.crashesDidSucceedSendingErrorReport(c, r);
  });
}

void BCCrashes::channelDidFailSendingLog(BCChannelUnitProtocol&, const BCLogPtr& log,
                                         const std::optional<platform::Error>& error) {
  // The optional error is copied into the closure because the call runs later on the main queue.
  forwardSendEvent(log, [error](BCCrashesDelegate& d, BCCrashes& c, const BCErrorReportPtr& r) {
    d.crashesDidFailSendingErrorReport(c, r, error);
  });
}

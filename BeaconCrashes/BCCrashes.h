#pragma once
// BCCrashes: the crash reporting service. It configures and enables the crash capture engine,
// keeps a crash-time copy of the logs still on their way to the store, and at the next launch
// turns the previous run's crash report into an "appleError" log that it sends on its "Crashes"
// channel (after asking the application's delegate and, optionally, the user) together with the
// report's attachments; the buffered logs go again on the "CrashesBuffer" channel.
//
// Files, under the telemetry directory: "crashes/" (the copies of the reports taken over from the
// engine, each with a "<copy>.analyzer" marker while it is decoded, and the take-over's
// "BCCrashes.*" records), "crasheslogbuffer/" (the crash-time buffer, see BCCrashesLogBuffer.h)
// and "crasheswrapperexceptions/".
//
// Threads: start, enabling and disabling run on the caller's thread; the delayed processing pass
// on the global queue; delegate send events and the user-confirmation handler on the main queue.
// The service's lock (recursive: channel callbacks can arrive on the thread that holds it) guards
// the buffer and the lists of waiting reports.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Beacon/BCServiceAbstract.h"
#include "BeaconCrashes/BCCrashesDelegate.h"
#include "BeaconCrashes/Model/BCErrorReport.h"
#include "BeaconCrashes/Internals/Util/BCCrashReportFiles.h"
#include "BeaconCrashes/Internals/Util/BCCrashReportGuard.h"
#include "BeaconCrashes/Internals/Util/BCCrashesCXXException.h"
#include "BeaconCrashes/Model/BCAppleErrorLog.h"
#include "BeaconCrashes/Model/BCErrorAttachmentLog.h"
#include "platform/app/folder_claim.h"
#include "platform/app/unique_fd.h"
#include "platform/exec/timer.h"

class BCPMCrashReporter;
class BCPMCrashReport;
class BCEncrypter;
namespace platform {
class MemoryPressureSource;
}

enum BCUserConfirmation : std::uint64_t {
  BCUserConfirmationDontSend = 0,
  BCUserConfirmationSend = 1,
  BCUserConfirmationAlways = 2,
};

class BCCrashes : public BCServiceAbstract {
 public:
  static constexpr const char* kServiceName = "Crashes";
  static constexpr const char* kLogTag = "BeaconCrashes";
  static constexpr const char* kBufferGroupId = "CrashesBuffer";
  static constexpr const char* kUserConfirmationKey = "BCUserConfirmation";
  static constexpr const char* kMemoryWarningKey = "BCAppDidReceiveMemoryWarning";
  static constexpr const char* kAnalyzerFilename = "BCCrashes.analyzer";
  // In "crashes", per report of the engine's folder: the SHA-256 (hex) of a report that was copied
  // but that the engine's folder does not let go ("BCCrashes.takenover" for the usual name,
  // "BCCrashes.takenover-<name>" for the others), and how many launches in a row could not read
  // one ("BCCrashes.unread-<name>").
  static constexpr const char* kTakenOverFilename = "BCCrashes.takenover";
  static constexpr const char* kUnreadFilenamePrefix = "BCCrashes.unread-";
  using UserConfirmationHandler = std::function<bool(const std::vector<BCErrorReportPtr>&)>;

  BCCrashes();
  ~BCCrashes() override;

  static std::shared_ptr<BCCrashes> sharedInstance();
  static void resetSharedInstance();
  static BCServiceClass serviceClass();

  // ---- the service's identity ----
  std::string groupId() const override { return kServiceName; }
  std::string serviceName() const override { return kServiceName; }
  std::string logTag() const override { return kLogTag; }
  std::string className() const override { return "BCCrashes"; }
  std::int64_t initializationPriority() const override { return 999; }
  BCChannelUnitConfigurationPtr channelUnitConfiguration() const override { return channelUnitConfiguration_; }

  // ---- start and enabling ----
  void startWithChannelGroup(const std::shared_ptr<BCChannelGroupProtocol>& channelGroup,
                             const std::optional<std::string>& appSecret,
                             const std::optional<std::string>& transmissionTargetToken, bool fromApplication) override;
  void updateConfigurationWithAppSecret(const std::optional<std::string>& appSecret,
                                        const std::optional<std::string>& transmissionTargetToken) override;
  void applyEnabledState(bool isEnabled) override;
  // When the crash-time log buffer holds logs not yet stored, writes it as a crash would: they come
  // back at the next launch.
  void programWillEnd() override;
  void configureCrashReporterWithUncaughtExceptionHandlerEnabled(bool enableUncaughtExceptionHandler);
  void setEnableMachExceptionHandler(bool enable) { enableMachExceptionHandler_ = enable; }
  bool isMachExceptionHandlerEnabled() const { return enableMachExceptionHandler_; }
  void didReceiveMemoryWarning();
  void processMemoryWarningInLastSession();
  void clearContextHistoryAndKeepCurrentSession();

  // ---- the public face (class operations of the application) ----
  static void generateTestCrash();
  static bool hasCrashedInLastSession();
  static bool hasReceivedMemoryWarningInLastSession();
  static void setUserConfirmationHandler(UserConfirmationHandler handler);
  static void notifyWithUserConfirmationValue(std::uint64_t confirmation);
  static BCErrorReportPtr lastSessionCrashReport();
  static void disableMachExceptionHandler();
  static void setDelegate(const std::shared_ptr<BCCrashesDelegate>& delegate);

  std::shared_ptr<BCCrashesDelegate> delegate() const { return delegate_.lock(); }
  void setDelegateOnInstance(const std::shared_ptr<BCCrashesDelegate>& delegate) { delegate_ = delegate; }
  BCErrorReportPtr getLastSessionCrashReport();
  bool didCrashInLastSession() const { return didCrashInLastSession_; }
  bool didReceiveMemoryWarningInLastSession() const { return didReceiveMemoryWarningInLastSession_; }
  std::shared_ptr<BCPMCrashReporter> pmCrashReporter() const { return pmCrashReporter_; }
  std::shared_ptr<BCChannelUnitProtocol> bufferChannelUnit() const { return bufferChannelUnit_; }

  // ---- pending crash reports ----
  void handleLatestCrashReport();
  std::vector<std::string> persistedCrashReports();
  void startDelayedCrashProcessing();
  void startCrashProcessing();
  void processCrashReports();
  bool shouldProcessErrorReport(const BCErrorReportPtr& report);
  bool sendCrashReportsOrAwaitUserConfirmation();
  bool userPromptedForConfirmation();
  bool shouldAlwaysSend();
  void notifyWithUserConfirmation(std::uint64_t confirmation);
  void handleUserConfirmation(std::uint64_t confirmation);
  void sendErrorAttachments(const std::vector<BCErrorAttachmentLogPtr>& attachments,
                            const std::string& incidentIdentifier);
  static bool validatePropertiesForAttachment(const BCErrorAttachmentLog& attachment);
  void createAnalyzerFile();
  void removeAnalyzerFile();
  void deleteCrashReportWithFileURL(const std::string& path);
  // Keeps a report aside (never deleted), its marker and its place in the list gone.
  void keepReportAside(const std::string& path, const std::string& why);
  void deleteAllFromCrashesDirectory();
  void clearUnprocessedReports();
  std::vector<std::string> crashFiles();
  void setCrashFiles(std::vector<std::string> files);
  // The engine the service works with; set by the configuration (tests set an engine that was
  // never enabled).
  void setPMCrashReporter(std::shared_ptr<BCPMCrashReporter> reporter) { pmCrashReporter_ = std::move(reporter); }
  void setUserConfirmationHandlerOnInstance(UserConfirmationHandler handler);

  // ---- wrapper SDK entry points ----
  void setAutomaticProcessingEnabled(bool enabled) { automaticProcessingEnabled_ = enabled; }
  bool isAutomaticProcessingEnabled() const { return automaticProcessingEnabled_; }
  // Waits for the first processing pass (at most `limit`); answers at once when the service is
  // not started or disabled.
  std::vector<BCErrorReportPtr> unprocessedCrashReports(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool sendCrashReportsOrAwaitUserConfirmationForFilteredIds(const std::vector<std::string>& ids);
  std::optional<std::string> trackModelException(
      const BCExceptionPtr& exception, const std::optional<std::map<std::string, std::string>>& properties,
      const std::optional<std::vector<BCErrorAttachmentLogPtr>>& attachments);
  BCErrorReportPtr buildHandledErrorReportWithErrorID(const std::string& errorId);

  // ---- the crash-time log buffer ----
  void setupLogBuffer();
  void processLogBufferAfterCrash();
  // The two steps of the recovery: the logs read back from the buffer files (known to the service
  // from then on), and their enqueueing on the "CrashesBuffer" unit.
  std::vector<BCLogPtr> readLogBuffer();
  // The buffered logs kept because their class was unknown, read again (a service that started
  // since has registered it); those still unknown are kept again.
  std::vector<BCLogPtr> readBufferFilesOfUnknownClasses();
  void enqueueRecoveredLogs(const std::vector<BCLogPtr>& logs);
  void emptyLogBufferFiles();

  // ---- channel callbacks ----
  // A unit of a service started after this one: its log classes are known now.
  void channelGroupDidAddChannelUnit(BCChannelGroupProtocol& group,
                                     const std::shared_ptr<BCChannelUnitProtocol>& unit) override;
  void channelDidPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log, const std::string& internalId,
                            std::uint64_t flags) override;
  // Taken as a log the store holds (the units tell the outcome through the call below).
  void channelDidCompleteEnqueueingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                       const std::string& internalId) override;
  // A log leaves the crash-time buffer (its slot, or the file it was read back from) once the store
  // holds it or the channel dropped it on purpose; a log the store refused stays buffered.
  void channelDidFinishEnqueueingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log, const std::string& internalId,
                                     BCEnqueueOutcome outcome) override;
  // A crash log whose report an earlier launch already stored (or this one sent), and a recovered
  // buffered log already stored, are not stored twice.
  bool channelUnitShouldFilterLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;
  void channelWillSendLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;
  void channelDidSucceedSendingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;
  void channelDidFailSendingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                const std::optional<platform::Error>& error) override;

  // The crash engine's C++ exception callback: records the escaping exception and aborts.
  static void uncaughtCXXExceptionHandler(const BCCrashesCXXExceptionDetails* details);

 private:
  void forwardSendEvent(const BCLogPtr& log,
                        std::function<void(BCCrashesDelegate&, BCCrashes&, const BCErrorReportPtr&)> call);
  void signalProcessingFinished();
  // Whether the channel's store has held the crash log of that id in this run (or this run sent it);
  // runs on the channels' queue, and reads only the rows stored since it last looked: each crash log
  // is read back once, however many wait. From the filter it runs without the service's lock; from
  // the completion of a crash log's enqueueing (a save the store did not report as stored) under it.
  // A channel without a store to ask answers `forFiltering` false (filter nothing) and otherwise true
  // (take its completion at its word).
  bool crashLogIsKept(BCChannelUnitProtocol& channel, const std::string& errorId, bool forFiltering);
  bool recoveredLogIsKept(BCChannelUnitProtocol& channel, const BCLog& log, bool forFiltering);
  void noteLogSent(BCChannelUnitProtocol& channel, const BCLogPtr& log);
  // The buffer files to read back: those of folders no live copy holds (claimed from now on) and the
  // files an older version kept directly in the buffer folder; none of this process's own folder.
  std::vector<std::filesystem::path> bufferFilesToRecover();
  std::vector<BCLogPtr> readBufferFiles(const std::vector<std::filesystem::path>& files);
  // A taken-over folder whose logs are all stored (its buffer files empty) is removed.
  void removeTakenOverFolderIfDone(const std::filesystem::path& folder);
  // The names a copy taken over now may have, in the order tried: "<seconds>", then
  // "<seconds>-n" (n from 1, at most kCrashFileNames names) for more reports in that second.
  std::function<std::string(int)> crashFileNames();
  static constexpr int kCrashFileNames = 1000;
  // A copy in "crashes" held by this launch until it is done with it (sent and stored, declined,
  // kept aside): another launch passes it by. The take-over's own copies keep what their decoding
  // gave, so that processing does not decode them again.
  struct HeldCrashFile {
    platform::UniqueFd claim;
    std::optional<BCCrashReportFiles::Decoded> decoded;
  };
  // Holds the copy at `path` for this launch (held already, or claimed now as the engine's reports
  // are); false when another launch holds it or it is gone.
  bool holdCrashFile(const std::string& path);
  platform::Result<std::vector<std::uint8_t>> readHeldCrashFile(const std::string& path);
  std::optional<BCCrashReportFiles::Decoded> takeDecodedCrashFile(const std::string& path);
  void releaseCrashFile(const std::string& path);
  // The previous runs' reports into the service's own folder, oldest first.
  void takeOverPreviousCrashReport();
  // One report of the engine's folder: its bytes copied into "crashes" before anything reads
  // them, the engine's file removed, then the copy decoded (into `taken` when it decodes).
  void takeOverCrashReport(const std::string& enginePath, std::vector<BCErrorReportPtr>& taken);
  // The engine's reports taken over on the launch's path; the rest, and whether there are any.
  static constexpr std::size_t kTakeOversAtLaunch = 4;
  std::atomic<bool> reportsLeftWithEngine_{false};
  void takeOverCrashReports(const std::vector<std::string>& enginePaths);
  // A report that cannot be read: kept for the next launch, until this many launches in a row
  // could not read it.
  static constexpr int kReadAttempts = 3;
  void readFailed(const std::string& enginePath, const std::string& why);
  void setAsideEnginesReport(const std::string& enginePath, const std::string& why);
  // Reports written while the service was off: removed, or remembered as dealt with when the
  // engine's folder does not let them go.
  void dropPendingCrashReport();
  void removeEnginesReport(const std::string& enginePath, const std::string& digest);
  std::string takenOverRecordComponent(const std::string& enginePath) const;
  std::string unreadCountComponent(const std::string& enginePath) const;
  std::optional<std::string> takenOverReportDigest(const std::string& enginePath);
  void rememberTakenOverReport(const std::string& enginePath, const std::string& digest);
  void forgetTakenOverReport(const std::string& enginePath);
  // The records of reports no longer in the engine's folder.
  void forgetRecordsOfGoneReports();
  std::recursive_mutex& lock() { return instanceLock(); }
  // Takes a report for this launch's work under its guard; false when it is not to be worked on
  // now (kept aside, or left for a launch that can mark it).
  bool takeReport(const std::string& path);
  // A report this launch is done with for now (a step of its work is over): its marker set back.
  void putReportDown(const std::string& path);
  // The pass's share of a backlog (see processCrashReports): at most this many copies claimed at
  // once (each an open descriptor), worked through before the next are claimed.
  static constexpr std::size_t kReportsHeldAtOnce = 32;
  // The pass hands the channel the next report only while the store is filled to less than this
  // fraction of its size (the crash logs the channel has not sent yet stay in it): the store never
  // makes room for a crash log by evicting another.
  static constexpr std::int64_t kStoreShareForBacklog = 2;
  // No crash log sent for this long while the store holds that share: the channel cannot send now
  // (an offline machine), and the reports left wait for a later launch.
  static constexpr std::chrono::seconds kSendingStallLimit{60};
  // The longest the pass waits for the store's save of a report's log before it goes on: a save
  // that never reports back (its channel gone) does not hold the pass for ever.
  static constexpr std::chrono::seconds kStoreWaitLimit{60};
  // After the enqueue of the crash log of `errorId`: waits until the channel reports the store's
  // save of it (stored or not), or the process ends, or kStoreWaitLimit passes. False when the
  // channel never took the log in (its enqueue refused it): nothing will report back, and the
  // caller puts the report down itself.
  bool waitUntilStoreIsDoneWith(const std::string& errorId);
  // One share of the pass (see processCrashReports), from files[next] on, `next` moved past it;
  // false when the pass ends with it.
  bool processCrashReportShare(const std::vector<std::string>& files, std::size_t& next,
                               std::set<std::string>& seenIds);
  // Until the store is filled to less than its share for the backlog; false when the channel sent
  // no crash log for kSendingStallLimit meanwhile, or the process is ending.
  bool waitForRoomInStore();
  // On the channels' queue: the store is done with the crash log (stored or not).
  void noteCrashLogStoreOutcome(const BCLogPtr& log);
  void noteCrashLogSent(const BCLogPtr& log);
  // The process is ending (exit()): the pass stops between two reports, and what this launch holds
  // unfinished without any fault is put down.
  static void stopProcessingAtExit();
  static inline std::atomic<bool> processExiting_{false};

  bool didCrashInLastSession_ = false;
  bool didReceiveMemoryWarningInLastSession_ = false;
  bool shouldReleaseProcessingSemaphore_ = true;
  bool enableMachExceptionHandler_ = true;
  std::atomic<bool> automaticProcessingEnabled_{true};
  std::weak_ptr<BCCrashesDelegate> delegate_;
  BCChannelUnitConfigurationPtr channelUnitConfiguration_;
  BCErrorReportPtr lastSessionCrashReport_;
  std::shared_ptr<BCChannelUnitProtocol> bufferChannelUnit_;
  std::shared_ptr<BCEncrypter> targetTokenEncrypter_;
  std::unique_ptr<platform::MemoryPressureSource> memoryPressureSource_;
  std::vector<std::string> crashFiles_;
  std::string crashesPathComponent_, logBufferPathComponent_, analyzerInProgressFilePathComponent_;
  std::shared_ptr<BCPMCrashReporter> pmCrashReporter_;
  std::terminate_handler exceptionHandler_ = nullptr;
  std::optional<std::vector<BCAppleErrorLogPtr>> unprocessedLogs_;
  std::vector<BCErrorReportPtr> unprocessedReports_;
  std::vector<std::string> unprocessedFilePaths_;
  // Report files whose log is enqueued and not yet stored: error id -> file.
  std::map<std::string, std::string> filesAwaitingStorage_;
  // The copies this launch holds, by path.
  std::map<std::string, HeldCrashFile> heldCrashFiles_;
  // Crash logs handed to the ingestion in this run (on the channels' queue): stored once, whether
  // or not the store still holds them.
  std::set<std::string> sentErrorIds_;
  // The ids of the crash logs seen in the "Crashes" channel's store in this run, and the last row
  // read for them (rows of the store are only ever added after it).
  std::set<std::string> storedErrorIds_;
  std::int64_t storedRowsReadUpTo_ = 0;
  // Logs read back from the crash-time buffer, until their channel has stored or filtered them;
  // each one's file is emptied then.
  std::map<const BCLog*, std::pair<BCLogPtr, std::string>> recoveredLogs_;
  // Buffer files (of taken-over folders, which stay claimed) holding a log of a class not known yet.
  std::set<std::string> undecodedBufferFiles_;
  // This process's own folder of buffer files under the buffer folder, claimed while it lives: two
  // copies sharing the user's folders never write each other's files. Local ids given to buffered
  // logs without an id are its name and a count.
  std::optional<platform::FolderClaim> ownBufferFolder_;
  std::string localIdPrefix_;
  std::uint64_t localIdCount_ = 0;
  // Folders of copies that ended, taken over by this one (the buffer folder itself for an older
  // version's files): their files keep their logs until the store holds them. By path.
  std::map<std::string, platform::FolderClaim> takenOverBufferFolders_;
  // The recovered logs sent in this run, and the copies of them that their own channels sent.
  std::vector<BCLogPtr> sentRecoveredLogs_;
  UserConfirmationHandler userConfirmationHandler_;
  platform::Date appStartTime_;
  platform::Timer delayedProcessingTimer_;

  // The marker of each report this launch is working on, from its reading to its log's save.
  BCCrashReportGuard reportGuard_;
  // The crash log whose save the pass waits for (see handleUserConfirmation), whether the channel
  // took it in (its enqueue may refuse an invalid log, which then never comes back), and the crash
  // logs sent in this run. Under storeWaitMutex_, which is taken after the service's lock, never
  // before.
  std::mutex storeWaitMutex_;
  std::condition_variable storeWaitChanged_;
  std::optional<std::string> awaitedCrashLog_;
  bool awaitedCrashLogReachedChannel_ = false;
  std::uint64_t crashLogsSent_ = 0;
  // The pass leaves the rest of the backlog for a later launch (the store full of logs the channel
  // does not send); and it has reports left after the ones it hands the channel now, whose sessions
  // the context history must still tell.
  std::atomic<bool> sendingStalled_{false};
  std::atomic<bool> reportsLeftInPass_{false};
  // One processing pass at a time. The pass takes the service's lock only to change its lists,
  // never across a report's work: the launch's own logs (which the buffer takes under that lock)
  // never wait for the reports.
  std::mutex processingPassMutex_;

  // The first processing pass is over (the counting semaphore of the design, released once).
  std::mutex processedMutex_;
  std::condition_variable processedChanged_;
  bool processingFinished_ = false;
};

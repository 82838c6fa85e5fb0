#pragma once
// BCChannelUnitDefault: one named channel. It stamps and checks a log on the caller's thread, lets
// its delegates see it, and on the group's serial queue lets them veto it, stores it under its
// group id and counts it; when the count or the flush timer says so, it loads batches from the
// store per auth-token window and hands them to its ingestion, at most `pendingBatchesLimit` at a
// time. Replies, pause holders, transmission-target holds and enabling live in
// BCChannelUnitSending.cpp.
//
// Accepted logs wait in the group's save backlog (BCSaveBacklog), bounded in memory, and are saved
// several at a time in one store transaction (one disk sync for all), then counted and
// flush-checked one by one, in order. So the flush rule sees the same counts as with single
// saves, but not the same store: when the count reaches the batch size limit in the middle of a
// group, the flush finds the whole group stored and sends all of it at once, in batches of the
// limit (60 logs waiting together go as 50 and 10 at once; with single saves the last 10 would
// wait for the timer). No log is lost or sent twice, and the order of sending is the store's.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

#include "Beacon/Internals/Channel/BCChannelDelegateSet.h"
#include "Beacon/Internals/Channel/BCChannelProtocol.h"
#include "Beacon/Internals/Channel/BCSaveBacklog.h"
#include "Beacon/Internals/Context/BCAuthTokenContext.h"
#include "Beacon/Internals/Ingestion/BCIngestionProtocol.h"
#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "platform/exec/timer.h"

class BCChannelUnitDefault : public BCChannelUnitProtocol,
                             public BCIngestionDelegate,
                             public BCAuthTokenContextDelegate,
                             public std::enable_shared_from_this<BCChannelUnitDefault> {
 public:
  // Registers the unit with the ingestion and starts paused by it when it is paused already.
  // Logs wait in `backlog` (the group's, shared by its units), or in one of the unit's own.
  static std::shared_ptr<BCChannelUnitDefault> create(std::shared_ptr<BCIngestionProtocol> ingestion,
                                                      std::shared_ptr<BCStorage> storage,
                                                      BCChannelUnitConfigurationPtr configuration,
                                                      platform::QueuePtr logsDispatchQueue,
                                                      std::shared_ptr<BCSaveBacklog> backlog = nullptr);
  ~BCChannelUnitDefault() override;

  // ---- BCChannelUnitProtocol ----
  void enqueueItem(const BCLogPtr& item, std::uint64_t flags) override;
  void pauseSendingLogsWithToken(const std::string& token) override;
  void resumeSendingLogsWithToken(const std::string& token) override;
  void checkPendingLogs() override;
  // The first check of a new unit, on the queue: logs that an earlier run stored and never sent
  // (it ended first, or its send failed) leave like new ones, instead of waiting for a new log.
  void checkLogsOfEarlierRuns();
  BCChannelUnitConfigurationPtr configuration() const override;
  void setConfiguration(BCChannelUnitConfigurationPtr configuration) override;
  platform::QueuePtr logsDispatchQueue() const override;
  void setLogsDispatchQueue(platform::QueuePtr queue) override;
  void addDelegate(const std::shared_ptr<BCChannelDelegate>& delegate) override;
  void removeDelegate(const std::shared_ptr<BCChannelDelegate>& delegate) override;
  void pauseWithIdentifyingObject(const BCIdentifyingObject& object) override;
  void resumeWithIdentifyingObject(const BCIdentifyingObject& object) override;
  void setEnabled(bool enabled, bool deleteDataOnDisabled) override;

  // ---- BCIngestionDelegate ----
  void ingestionDidPause(BCIngestionProtocol* ingestion) override;
  void ingestionDidResume(BCIngestionProtocol* ingestion) override;
  void ingestionDidReceiveFatalError(BCIngestionProtocol* ingestion) override;
  // ---- BCAuthTokenContextDelegate ----
  void authTokenContextDidUpdateAuthToken(BCAuthTokenContext& context,
                                          const std::optional<std::string>& authToken) override;

  // ---- the unit's own steps (on the queue) ----
  void flushQueue();
  void flushQueueForTokenArray(const std::vector<BCAuthTokenValidityInfo>& tokens, std::size_t index);
  void flushNextBatchFromQueueForTokenArray(const std::vector<BCAuthTokenValidityInfo>& tokens, std::size_t index);
  void sendLogContainer(const BCLogContainerPtr& container, const std::vector<BCAuthTokenValidityInfo>& tokens,
                        std::size_t index);
  void startTimer(std::uint64_t seconds);
  void resetTimer();
  std::uint64_t resolveFlushInterval();
  std::string oldestPendingLogTimestampKey() const;
  void pauseWithIdentifyingObjectSync(const BCIdentifyingObject& object);
  void resumeWithIdentifyingObjectSync(const BCIdentifyingObject& object);
  void deleteAllLogsWithErrorSync(const platform::Error& error);
  void deleteAllLogsWithError(const platform::Error& error);
  void notifyFailureBeforeSendingForItem(const BCLogPtr& item, const platform::Error& error);

  // ---- state, for the group and for tests (read on the queue) ----
  std::shared_ptr<BCIngestionProtocol> ingestion() const { return ingestion_; }
  std::shared_ptr<BCStorage> storage() const { return storage_; }
  std::uint64_t itemsCount() const { return itemsCount_; }
  const std::vector<std::string>& pendingBatchIds() const { return pendingBatchIds_; }
  bool availableBatchFromStorage() const { return availableBatchFromStorage_; }
  bool pendingBatchQueueFull() const { return pendingBatchQueueFull_; }
  bool enabled() const { return enabled_; }
  bool paused() const { return paused_; }
  bool discardLogs() const { return discardLogs_; }
  bool hasRunningTimer() const { return timer_.isValid(); }
  const std::set<std::string>& pausedTargetKeys() const { return pausedTargetKeys_; }

  // ---- for the save backlog (on the queue, except finishSave for a dropped log when the
  // queue is far behind, which runs on the caller's thread) ----
  // The delegates' veto and the ingestion and discarding checks; false when the log is not to be
  // saved (finishSave then tells the delegates, in the log's turn).
  bool admitForSave(const BCWaitingLog& waiting);
  // Tells the delegates the log is done with; a stored log is counted and checked for a flush.
  void finishSave(const BCWaitingLog& waiting, bool saved);
  const std::shared_ptr<BCSaveBacklog>& backlog() const { return backlog_; }

  // The error of logs discarded or deleted by a disable with deletion (code 100).
  static platform::Error connectionPausedError();

 private:
  BCChannelUnitDefault(std::shared_ptr<BCIngestionProtocol> ingestion, std::shared_ptr<BCStorage> storage,
                       BCChannelUnitConfigurationPtr configuration, platform::QueuePtr queue);

  // Runs `task` on the queue after every log enqueued before this call is saved; no log enqueued
  // after it is saved before the task runs.
  void postInOrder(std::function<void(BCChannelUnitDefault&)> task);
  void handleReply(const std::string& batchId, const std::optional<platform::HttpResponse>& response,
                   const std::optional<platform::Error>& error, const std::vector<BCAuthTokenValidityInfo>& tokens,
                   std::size_t index);

  // Read from any thread: the configuration at every log enqueued and saved, so without a lock
  // (one shared by the callers and the queue made one of them wait on the other); the queue under
  // configMutex_.
  std::atomic<BCChannelUnitConfigurationPtr> configuration_;
  mutable std::mutex configMutex_;
  platform::QueuePtr queue_;
  BCChannelDelegateSet delegates_;
  std::shared_ptr<BCIngestionProtocol> ingestion_;
  std::shared_ptr<BCStorage> storage_;

  std::shared_ptr<BCSaveBacklog> backlog_;

  // Touched on the queue only.
  platform::Timer timer_;
  std::uint64_t itemsCount_ = 0;
  std::vector<std::string> pendingBatchIds_;
  std::vector<BCLogContainerPtr> pendingContainers_;  // parallel to pendingBatchIds_
  bool availableBatchFromStorage_ = false;
  bool pendingBatchQueueFull_ = false;
  bool enabled_ = true;
  bool paused_ = false;
  bool discardLogs_ = false;
  std::vector<std::weak_ptr<const void>> pausedIdentifyingObjects_;
  std::set<std::string> pausedTargetKeys_;

  // Internal ids of logs admitForSave turned away, until finishSave tells their outcome (a dropped
  // log may finish off the queue). Empty but for such logs: a stored log never looks here.
  std::mutex vetoedMutex_;
  std::unordered_set<std::string> vetoed_;
};

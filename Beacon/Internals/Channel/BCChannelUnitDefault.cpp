// The channel unit's creation, enqueue path, flush rule, flush timer and batch loading.
#include "Beacon/Internals/Channel/BCChannelUnitDefault.h"

#include "Beacon/Internals/Channel/BCFreshIdentifier.h"
#include "Beacon/Internals/Context/BCDeviceTracker.h"
#include "Beacon/Internals/Util/BCClock.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "platform/exec/executor.h"

std::shared_ptr<BCChannelUnitDefault> BCChannelUnitDefault::create(std::shared_ptr<BCIngestionProtocol> ingestion,
                                                                   std::shared_ptr<BCStorage> storage,
                                                                   BCChannelUnitConfigurationPtr configuration,
                                                                   platform::QueuePtr logsDispatchQueue,
                                                                   std::shared_ptr<BCSaveBacklog> backlog) {
  // Without the group's backlog, the unit gets one of its own on the same store and queue. It is
  // set before create returns, so every enqueue finds it.
  if (!backlog) backlog = std::make_shared<BCSaveBacklog>(storage, logsDispatchQueue);
  // This uses new rather than make_shared because the constructor is private.
  std::shared_ptr<BCChannelUnitDefault> unit(new BCChannelUnitDefault(
      std::move(ingestion), std::move(storage), std::move(configuration), std::move(logsDispatchQueue)));
  unit->backlog_ = std::move(backlog);
  if (unit->ingestion_) {
    // Registration needs the unit's shared pointer, which does not exist inside a constructor, so
    // it happens here.
    unit->ingestion_->addDelegate(unit);
    // The ingestion itself becomes the pause holder, which is the same object ingestionDidPause
    // and ingestionDidResume use. A later resume from it therefore releases this pause.
    if (unit->ingestion_->isPaused()) unit->pauseWithIdentifyingObject(unit->ingestion_);
  }
  return unit;
}

BCChannelUnitDefault::BCChannelUnitDefault(std::shared_ptr<BCIngestionProtocol> ingestion,
                                           std::shared_ptr<BCStorage> storage,
                                           BCChannelUnitConfigurationPtr configuration, platform::QueuePtr queue)
    : configuration_(std::move(configuration)),
      queue_(std::move(queue)),
      ingestion_(std::move(ingestion)),
      storage_(std::move(storage)) {}

// Cancels the flush timer, so no further tick is scheduled for this unit.
BCChannelUnitDefault::~BCChannelUnitDefault() { timer_.cancel(); }

// An atomic load: a caller on any thread gets a whole configuration and keeps it alive through the
// shared pointer.
BCChannelUnitConfigurationPtr BCChannelUnitDefault::configuration() const { return configuration_.load(); }

void BCChannelUnitDefault::setConfiguration(BCChannelUnitConfigurationPtr configuration) {
  configuration_.store(std::move(configuration));
}

platform::QueuePtr BCChannelUnitDefault::logsDispatchQueue() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return queue_;
}

// The queue is read under the lock at each post, so a change applies only to tasks posted
// afterwards.
void BCChannelUnitDefault::setLogsDispatchQueue(platform::QueuePtr queue) {
  std::lock_guard<std::mutex> lock(configMutex_);
  queue_ = std::move(queue);
}

// The backlog mark is taken on the caller's thread at the call, so the task waits for exactly the
// logs enqueued before it. The unit is captured weakly, so a task that runs after the unit is gone
// does nothing. The backlog is kept alive by the capture.
void BCChannelUnitDefault::postInOrder(std::function<void(BCChannelUnitDefault&)> task) {
  std::weak_ptr<BCChannelUnitDefault> weak = weak_from_this();
  auto queue = logsDispatchQueue();
  std::shared_ptr<BCSaveBacklog> backlog = backlog_;
  const std::uint64_t mark = backlog->mark();
  queue->async([weak, backlog, mark, task = std::move(task)] {
    backlog->runAfterLogsBefore(mark, [&] {
      if (auto unit = weak.lock()) task(*unit);
    });
  });
}

// ---- enqueue ----

void BCChannelUnitDefault::enqueueItem(const BCLogPtr& item, std::uint64_t flags) {
  // A missing timestamp and device are filled in before the validity check, so that check sees
  // them filled.
  if (item) {
    if (!item->timestamp()) item->setTimestamp(BCNow());
    if (!item->device()) item->setDevice(BCDeviceTracker::sharedInstance()->device());
  }
  // A null or invalid log is dropped with only a warning. No delegate hears of it and no internal
  // id is made.
  if (!item || !item->isValid()) {
    BCLogWarning(kBCLogTag, "Log is not valid.");
    return;
  }
  // Both prepare calls run on the caller's thread before the log enters the backlog. A change a
  // delegate makes to the log here is what later steps store.
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelPrepareLog(*this, item); });
  // This id ties the later veto record and channelDidFinishEnqueueingLog to this log.
  std::string internalId = BCFreshShortIdentifier("local-enqueue");
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelDidPrepareLog(*this, item, internalId, flags); });

  // The configuration is read once, so the rank uses the priority at enqueue time even if
  // setConfiguration runs meanwhile.
  auto config = configuration();
  BCWaitingLog waiting;
  waiting.unit = weak_from_this();
  waiting.internalId = std::move(internalId);
  waiting.flags = flags;
  waiting.rank = BCSaveBacklog::rankOf(flags, config->priority());
  const BCSaveBacklog::Footprint footprint = BCSaveBacklog::footprintOf(*item);
  waiting.bytes = footprint.memory;
  waiting.storedBytes = footprint.stored;
  waiting.log = item;
  // The waiting log holds its unit only weakly, so a released unit is not kept alive by logs still
  // in the backlog.
  backlog_->add(std::move(waiting));
}

// The checks run in order: delegate filter, ingestion readiness, then discard mode. The first that
// applies stops the save. Only the discard case reports a send failure to the delegates. Every
// refusal records the internal id, so finishSave reports Vetoed rather than Refused.
bool BCChannelUnitDefault::admitForSave(const BCWaitingLog& w) {
  const std::string type = w.log->type().value_or("");
  if (delegates_.anyShouldFilter(*this, w.log)) {
    BCLogDebug(kBCLogTag, "Log of type '" + type + "' was filtered out by delegate(s)");
  } else if (!ingestion_ || !ingestion_->isReadyToSend()) {
    BCLogDebug(kBCLogTag, "Log of type '" + type +
                              "' was not filtered out by delegate(s) but ingestion is not "
                              "ready to send it.");
  } else if (discardLogs_) {
    BCLogWarning(kBCLogTag,
                 "Channel " + configuration()->groupId() + " disabled in log discarding mode, discard this log.");
    // A discarded log gets channelWillSendLog and then channelDidFailSendingLog with the
    // connection-paused error, as logs deleted by a disable with deletion do.
    notifyFailureBeforeSendingForItem(w.log, connectionPausedError());
  } else {
    BCLogDebug(kBCLogTag,
               BCStringWithFormat("Saving log, type: %s, flags: %u.", type.c_str(), static_cast<unsigned>(w.flags)));
    return true;
  }
  // The lock is needed because finishSave for a dropped log may run off the queue and touch the
  // set at the same time.
  std::lock_guard hold(vetoedMutex_);
  vetoed_.insert(w.internalId);
  return false;
}

// Example: a vetoed log arrives with saved false, its id is found and erased, and the outcome is
// Vetoed, leaving the set empty. A log the store failed to save has no entry and reports Refused.
void BCChannelUnitDefault::finishSave(const BCWaitingLog& w, bool saved) {
  BCEnqueueOutcome outcome = BCEnqueueOutcome::Stored;
  if (!saved) {
    std::lock_guard hold(vetoedMutex_);
    outcome = vetoed_.erase(w.internalId) != 0 ? BCEnqueueOutcome::Vetoed : BCEnqueueOutcome::Refused;
  }
  delegates_.forEach(
      [&](BCChannelDelegate& d) { d.channelDidFinishEnqueueingLog(*this, w.log, w.internalId, outcome); });
  if (!saved) return;
  // Only stored logs are counted, so vetoed or refused logs never bring a flush closer.
  ++itemsCount_;
  checkPendingLogs();
}

// ---- the flush rule ----

void BCChannelUnitDefault::checkPendingLogs() {
  // Example with the defaults (interval 3, limit 50): the 50th stored log flushes at once. With
  // interval 10 the count alone never flushes and the timer decides. While paused, nothing is sent
  // and no timer starts. resolveFlushInterval still runs while logs wait, so the start of a long
  // wait is recorded during a pause too.
  auto config = configuration();
  if (!paused_ && config->flushInterval() == BCChannelUnitConfiguration::kDefaultFlushInterval &&
      itemsCount_ >= config->batchSizeLimit()) {
    flushQueue();
    return;
  }
  if (itemsCount_ == 0) return;
  const std::uint64_t interval = resolveFlushInterval();
  if (paused_) return;
  if (interval == 0)
    flushQueue();
  else
    startTimer(interval);
}

void BCChannelUnitDefault::checkLogsOfEarlierRuns() {
  // The count covers every group, as after a target token's resumption; a flush loads only this
  // unit's own logs, so a unit with none sends nothing.
  if (itemsCount_ == 0) itemsCount_ = storage_ ? storage_->countLogs() : 0;
  checkPendingLogs();
}

std::string BCChannelUnitDefault::oldestPendingLogTimestampKey() const {
  return "BCChannelStartTimer:" + configuration()->groupId();
}

// Intervals of 3 seconds or less are returned as they are, with nothing stored. A longer interval
// measures the wait from a start time kept in user defaults under the group's key, so it survives
// relaunches. Example with interval 10: with no stored start, now is stored and 10 is returned. A
// start 4.7 s ago gives 10 − 4 = 6. A start 12 s ago clears the key and returns 0, which means
// flush now.
std::uint64_t BCChannelUnitDefault::resolveFlushInterval() {
  const std::uint64_t interval = configuration()->flushInterval();
  if (interval <= BCChannelUnitConfiguration::kDefaultFlushInterval) return interval;
  const std::string key = oldestPendingLogTimestampKey();
  auto& defaults = BCUserDefaults::shared();
  const platform::Date current = BCNow();
  std::optional<platform::Date> start;
  if (auto stored = defaults.objectForKey(key))
    if (const auto* date = stored->asDate()) start = *date;
  // A start later than now cannot be measured from, so the wait restarts from now.
  if (!start || *start > current) {
    defaults.setObject(platform::Value(current), key);
    return interval;
  }
  const auto elapsed = current - *start;
  // The comparison is strict. At exactly 10 of 10 seconds this falls through, and the subtraction
  // also returns 0, which flushes at once but leaves the key stored.
  if (elapsed > std::chrono::seconds(interval)) {
    defaults.removeObjectForKey(key);
    return 0;
  }
  const auto wholeSeconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  return interval - wholeSeconds;
}

// ---- the flush timer ----

void BCChannelUnitDefault::startTimer(std::uint64_t seconds) {
  // A disabled unit starts no timer. Any earlier timer is cancelled first, so a unit holds at most
  // one.
  if (!enabled_) return;
  resetTimer();
  auto& executor = platform::Executor::shared();
  const auto deadline = executor.clock().now() + std::chrono::seconds(seconds);
  // The first tick comes at the deadline and then every second, but the tick's resetTimer cancels
  // it. The callback gets the unit only while it lives. The tick clears the stored start, so the
  // next long wait begins afresh.
  timer_ = executor.scheduleTimer<BCChannelUnitDefault>(
      logsDispatchQueue(), platform::TimerSpec::repeating(deadline, std::chrono::seconds(1), std::chrono::seconds(1)),
      weak_from_this(), [](BCChannelUnitDefault& unit) {
        if (unit.itemsCount_ > 0) unit.flushQueue();
        unit.resetTimer();
        BCUserDefaults::shared().removeObjectForKey(unit.oldestPendingLogTimestampKey());
      });
}

void BCChannelUnitDefault::resetTimer() { timer_.cancel(); }

// ---- flushing and loading ----

void BCChannelUnitDefault::flushQueue() {
  // Without a ready ingestion, or while disabled, nothing changes, not even the count, so the logs
  // stay counted for a later check.
  if (!ingestion_ || !enabled_ || !ingestion_->isReadyToSend()) return;
  resetTimer();
  // When paused or with the pending batches full, a count of at least one batch is turned into
  // availableBatchFromStorage_ and zeroed. A smaller count is kept. Example: limit 50 and count 62
  // while paused: the flag is set and the count becomes 0.
  if (paused_ || pendingBatchQueueFull_) {
    if (itemsCount_ >= configuration()->batchSizeLimit()) {
      availableBatchFromStorage_ = true;
      itemsCount_ = 0;
    }
    return;
  }
  // The count is zeroed before loading because the load reads the store directly. Logs saved from
  // now on count afresh.
  itemsCount_ = 0;
  // The passes start at the first auth-token validity window.
  flushQueueForTokenArray(BCAuthTokenContext::sharedInstance()->authTokenValidityArray(), 0);
}

void BCChannelUnitDefault::flushQueueForTokenArray(const std::vector<BCAuthTokenValidityInfo>& tokens,
                                                   std::size_t index) {
  auto config = configuration();
  const std::vector<std::string> excluded(pausedTargetKeys_.begin(), pausedTargetKeys_.end());
  // One load per pass; the passes go on while the store has more, window by window, until the
  // pending batches fill up (a loop, not recursion: a long backlog must not deepen the stack).
  while (index < tokens.size()) {
    const auto& window = tokens[index];
    bool loadedAny = false;
    // Logs under a paused target key are left out of every load. Each load takes at most
    // batchSizeLimit logs of this group between the window's start and end, and its return value
    // says whether more remain.
    availableBatchFromStorage_ = storage_->loadLogsWithGroupId(
        config->groupId(), config->batchSizeLimit(), excluded, window.startTime(), window.endTime(),
        [&](const std::vector<BCLogPtr>& logs, const std::optional<std::string>& batchId) {
          // Each load, empty or not, lets the token context check whether this window's token
          // needs a refresh.
          BCAuthTokenContext::sharedInstance()->checkIfTokenNeedsToBeRefreshed(window);
          if (!logs.empty()) {
            loadedAny = true;
            sendLogContainer(std::make_shared<BCLogContainer>(batchId, logs), tokens, index);
          } else if (index == 0 && window.endTime()) {
            if (storage_->countLogsBeforeDate(*window.endTime()) == 0)
              BCAuthTokenContext::sharedInstance()->removeAuthToken(window.authToken());
          }
        });
    // A load that found nothing cannot find more in the same window.
    if (!loadedAny) availableBatchFromStorage_ = false;
    // Full pending batches stop the loop. A successful reply resumes it through
    // flushNextBatchFromQueueForTokenArray with the same tokens and index.
    if (pendingBatchQueueFull_) return;
    // The index advances only once the window has no more logs; otherwise the same window loads
    // again. Example: 120 logs in window 0 with limit 50 and 3 pending batches: loads of 50, 50
    // and 20 fill the three slots and the loop returns.
    if (!availableBatchFromStorage_) ++index;
  }
}

// Runs after a successful reply. It first moves past the window if the last load found it
// exhausted, then resumes the loop.
void BCChannelUnitDefault::flushNextBatchFromQueueForTokenArray(const std::vector<BCAuthTokenValidityInfo>& tokens,
                                                                std::size_t index) {
  if (pendingBatchQueueFull_) return;
  if (!availableBatchFromStorage_) ++index;
  flushQueueForTokenArray(tokens, index);
}

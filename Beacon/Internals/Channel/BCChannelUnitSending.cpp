// The channel unit's sending, replies, pause holders, transmission-target holds, enabling and
// disabling, and its reactions to the ingestion and the token context.
#include "Beacon/Internals/Channel/BCChannelUnitDefault.h"

#include <algorithm>

#include "Beacon/Internals/Network/BCHttpUtil.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "Beacon/Internals/Util/BCUtility.h"

namespace {

// Two weak pointers name the same object when neither orders before the other by owner. This
// compares control blocks, so it still works after the object is released.
bool sameObject(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Only the address is logged, to tell holders apart.
std::string describeObject(const BCIdentifyingObject& object) { return BCStringWithFormat("%p", object.get()); }

}  // namespace

// The same error marks logs discarded by admitForSave in discard mode and logs deleted by
// deleteAllLogsWithErrorSync.
platform::Error BCChannelUnitDefault::connectionPausedError() {
  return platform::Error(kBCErrorDomain, kBCConnectionPausedErrorCode,
                         "Canceled, connection paused with log deletion.");
}

// ---- delegates ----

void BCChannelUnitDefault::addDelegate(const std::shared_ptr<BCChannelDelegate>& delegate) {
  // At once as well: a log enqueued right after this call must already be prepared by the new
  // delegate (the group adds itself to a unit it has just made, and services enqueue at once).
  // The ordered add keeps a remove posted earlier from undoing this one.
  delegates_.add(delegate);
  postInOrder([delegate](BCChannelUnitDefault& unit) { unit.delegates_.add(delegate); });
}

// Removal is only ordered, not immediate, so a log enqueued before this call still meets the
// delegate at its filter and its finish.
void BCChannelUnitDefault::removeDelegate(const std::shared_ptr<BCChannelDelegate>& delegate) {
  postInOrder([delegate](BCChannelUnitDefault& unit) { unit.delegates_.remove(delegate); });
}

// A log that never reached the network is reported as sent and then failed, delegate by delegate.
void BCChannelUnitDefault::notifyFailureBeforeSendingForItem(const BCLogPtr& item, const platform::Error& error) {
  for (const auto& d : delegates_.snapshot()) {
    d->channelWillSendLog(*this, item);
    d->channelDidFailSendingLog(*this, item, error);
  }
}

// ---- sending and replies ----

void BCChannelUnitDefault::sendLogContainer(const BCLogContainerPtr& container,
                                            const std::vector<BCAuthTokenValidityInfo>& tokens, std::size_t index) {
  // The batch is recorded as pending before the request, so its reply can be matched by id.
  // Example: with limit 3, the third call sets pendingBatchQueueFull_, and the loop in
  // flushQueueForTokenArray returns.
  auto config = configuration();
  const std::string batchId = container->batchId().value_or("");
  pendingBatchIds_.push_back(batchId);
  pendingContainers_.push_back(container);
  if (pendingBatchIds_.size() >= config->pendingBatchesLimit()) pendingBatchQueueFull_ = true;

  // The pretty-printed JSON of every log is built only when someone will read it.
  if (BCLogger::currentLogLevel() < BCLogLevelInfo) {
    const auto& logs = container->logs();
    for (std::size_t i = 0; i < logs.size(); ++i) {
      // A log that is not a BCAbstractLog is logged with an empty payload.
      const auto* log = dynamic_cast<const BCAbstractLog*>(logs[i].get());
      const std::string payload = log ? log->serializeLogWithPrettyPrinting(true).value_or("") : std::string();
      const std::string sid = logs[i]->sid().value_or("(null)");
      BCLogDebug(kBCLogTag, BCStringWithFormat("Sending %zu/%zu log, group Id: %s, batch Id: %s, session Id: "
                                               "%s, payload:\n%s",
                                               i + 1, logs.size(), config->groupId().c_str(), batchId.c_str(),
                                               sid.c_str(), payload.c_str()));
    }
  }
  // Every delegate hears channelWillSendLog for each log of the batch before the request goes out.
  for (const auto& d : delegates_.snapshot())
    for (const auto& log : container->logs()) d->channelWillSendLog(*this, log);

  std::weak_ptr<BCChannelUnitDefault> weak = weak_from_this();
  auto queue = logsDispatchQueue();
  // The batch is sent with the token of the window it was loaded from. The tokens and index travel
  // with the reply, so a success can continue the same pass.
  ingestion_->sendAsync(
      container, tokens[index].authToken(),
      [weak, queue, tokens, index](const std::string& callId, const std::optional<platform::HttpResponse>& response,
                                   const std::optional<std::string>&, const std::optional<platform::Error>& error) {
        // The completion comes on the ingestion's thread: it only hops to the unit's queue.
        queue->async([weak, callId, response, error, tokens, index] {
          // A unit released before its reply arrives drops the reply.
          if (auto unit = weak.lock()) unit->handleReply(callId, response, error, tokens, index);
        });
      });
}

// The ingestion's call id is looked up as a batch id. A reply for a batch no longer pending, for
// example after a disable with deletion cleared the list, is only logged.
void BCChannelUnitDefault::handleReply(const std::string& batchId,
                                       const std::optional<platform::HttpResponse>& response,
                                       const std::optional<platform::Error>& error,
                                       const std::vector<BCAuthTokenValidityInfo>& tokens, std::size_t index) {
  auto it = std::find(pendingBatchIds_.begin(), pendingBatchIds_.end(), batchId);
  if (it == pendingBatchIds_.end()) {
    BCLogWarning(kBCLogTag, "Batch Id " + batchId + " not expected, ignore.");
    return;
  }
  const auto position = static_cast<std::size_t>(it - pendingBatchIds_.begin());
  const BCLogContainerPtr container = pendingContainers_[position];
  const std::string groupId = configuration()->groupId();
  // A missing response counts as status 0, which is no success.
  const std::int64_t status = response ? response->statusCode : 0;
  // The service accepts a batch with any 2xx, as the transport counts it.
  const bool success = !error && BCHttpUtil::isSuccessStatusCode(status);
  if (success) {
    BCLogDebug(kBCLogTag, "Log(s) sent with success, batch Id:" + batchId + ".");
    for (const auto& d : delegates_.snapshot())
      for (const auto& log : container->logs()) d->channelDidSucceedSendingLog(*this, log);
    // Only a success deletes the batch from the store; a failure leaves its logs stored.
    storage_->deleteLogsWithBatchId(batchId, groupId);
  } else {
    BCLogError(kBCLogTag, BCStringWithFormat("Log(s) sent with failure, batch Id:%s, status "
                                             "code:%lld",
                                             batchId.c_str(), static_cast<long long>(status)));
    for (const auto& d : delegates_.snapshot())
      for (const auto& log : container->logs()) d->channelDidFailSendingLog(*this, log, error);
  }
  // Both parallel lists drop the same position, so they stay aligned.
  pendingBatchIds_.erase(pendingBatchIds_.begin() + static_cast<std::ptrdiff_t>(position));
  pendingContainers_.erase(pendingContainers_.begin() + static_cast<std::ptrdiff_t>(position));
  // One freed slot clears the full flag. Example: limit 3 and three pending; after one reply two
  // remain, below 3, so loading may resume.
  if (pendingBatchQueueFull_ && pendingBatchIds_.size() < configuration()->pendingBatchesLimit())
    pendingBatchQueueFull_ = false;
  // Only a success continues the pass. After a failure, no further batch is loaded from this reply
  // and sending waits for the next flush.
  if (success) flushNextBatchFromQueueForTokenArray(tokens, index);
}

// ---- pause holders ----

void BCChannelUnitDefault::pauseWithIdentifyingObject(const BCIdentifyingObject& object) {
  // The pause takes effect on the queue after every log enqueued before the call has been saved.
  postInOrder([object](BCChannelUnitDefault& unit) { unit.pauseWithIdentifyingObjectSync(object); });
}

void BCChannelUnitDefault::resumeWithIdentifyingObject(const BCIdentifyingObject& object) {
  postInOrder([object](BCChannelUnitDefault& unit) { unit.resumeWithIdentifyingObjectSync(object); });
}

// Expired holders are purged first, and an object already holding is not added twice, so one
// resume from it is enough. The timer is cancelled only by the first pause, but delegates hear of
// every pause call, even a repeated one.
void BCChannelUnitDefault::pauseWithIdentifyingObjectSync(const BCIdentifyingObject& object) {
  const std::string groupId = configuration()->groupId();
  std::weak_ptr<const void> weak = object;
  auto& holders = pausedIdentifyingObjects_;
  holders.erase(std::remove_if(holders.begin(), holders.end(), [](const auto& h) { return h.expired(); }),
                holders.end());
  if (std::none_of(holders.begin(), holders.end(), [&](const auto& h) { return sameObject(h, weak); }))
    holders.push_back(weak);
  BCLogVerbose(kBCLogTag,
               "Identifying object " + describeObject(object) + " added to pause lane for channel " + groupId + ".");
  if (!paused_) {
    BCLogDebug(kBCLogTag, "Pause channel " + groupId + ".");
    paused_ = true;
    resetTimer();
  }
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelDidPauseWithIdentifyingObject(*this, object); });
}

// The channel resumes only when no live holder remains, then rechecks its count, so logs saved
// during the pause are sent at once or get a timer. Delegates hear every resume call, even one
// from an object that held nothing.
void BCChannelUnitDefault::resumeWithIdentifyingObjectSync(const BCIdentifyingObject& object) {
  const std::string groupId = configuration()->groupId();
  std::weak_ptr<const void> weak = object;
  auto& holders = pausedIdentifyingObjects_;
  // A released holder holds nothing any more.
  holders.erase(
      std::remove_if(holders.begin(), holders.end(), [&](const auto& h) { return h.expired() || sameObject(h, weak); }),
      holders.end());
  BCLogVerbose(kBCLogTag, "Identifying object " + describeObject(object) + " removed from pause lane for channel " +
                              groupId + ".");
  if (holders.empty()) {
    BCLogDebug(kBCLogTag, "Resume channel " + groupId + ".");
    paused_ = false;
    checkPendingLogs();
  }
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelDidResumeWithIdentifyingObject(*this, object); });
}

// ---- transmission targets ----

void BCChannelUnitDefault::pauseSendingLogsWithToken(const std::string& token) {
  // Target keys work apart from pausing: logs under a paused key are left out of every load, while
  // the channel goes on sending other logs.
  const std::string key = BCUtility::targetKeyFromTargetToken(token).value_or("");
  postInOrder([key](BCChannelUnitDefault& unit) {
    BCLogDebug(kBCLogTag, "Pause channel for target key " + key + ".");
    unit.pausedTargetKeys_.insert(key);
  });
}

void BCChannelUnitDefault::resumeSendingLogsWithToken(const std::string& token) {
  const std::string key = BCUtility::targetKeyFromTargetToken(token).value_or("");
  postInOrder([key](BCChannelUnitDefault& unit) {
    BCLogDebug(kBCLogTag, "Resume channel for target key " + key + ".");
    unit.pausedTargetKeys_.erase(key);
    // The count becomes the store's count of all logs, not just this group's, so the check below
    // may flush. The flush still loads only this group's logs, minus the paused keys.
    unit.itemsCount_ = unit.storage_->countLogs();
    unit.checkPendingLogs();
  });
}

// ---- enabling and disabling ----

void BCChannelUnitDefault::setEnabled(bool enabled, bool deleteDataOnDisabled) {
  // The unit uses itself as pause holder, so a disable is a pause that only an enable releases,
  // and repeating the same flag changes no pause. Example: setEnabled(false, true) pauses and
  // deletes this group's logs, each reported as failed with connectionPausedError. It also clears
  // the count, flags and stored wait start, and enters discard mode, in which admitForSave refuses
  // new logs until an enable or a disable without deletion.
  postInOrder([enabled, deleteDataOnDisabled](BCChannelUnitDefault& unit) {
    // The task runs only while the unit is alive, so shared_from_this has an owner to share.
    auto self = unit.shared_from_this();
    if (unit.enabled_ != enabled) {
      unit.enabled_ = enabled;
      if (enabled)
        unit.resumeWithIdentifyingObjectSync(self);
      else
        unit.pauseWithIdentifyingObjectSync(self);
    }
    if (enabled || !deleteDataOnDisabled) {
      unit.discardLogs_ = false;
    } else {
      BCLogDebug(kBCLogTag, "Delete all logs for group Id " + unit.configuration()->groupId());
      unit.deleteAllLogsWithErrorSync(connectionPausedError());
      unit.itemsCount_ = 0;
      unit.availableBatchFromStorage_ = false;
      unit.pendingBatchQueueFull_ = false;
      BCUserDefaults::shared().removeObjectForKey(unit.oldestPendingLogTimestampKey());
      unit.discardLogs_ = true;
    }
    // Delegates hear every call, even one that changed nothing.
    unit.delegates_.forEach([&](BCChannelDelegate& d) { d.channelDidSetEnabled(unit, enabled, deleteDataOnDisabled); });
  });
}

void BCChannelUnitDefault::deleteAllLogsWithError(const platform::Error& error) {
  postInOrder([error](BCChannelUnitDefault& unit) { unit.deleteAllLogsWithErrorSync(error); });
}

void BCChannelUnitDefault::deleteAllLogsWithErrorSync(const platform::Error& error) {
  const std::string groupId = configuration()->groupId();
  for (const auto& batchId : pendingBatchIds_) storage_->deleteLogsWithBatchId(batchId, groupId);
  // The ingestion drops these calls and completes them as cancelled: waiting for their replies
  // would keep the pending batches full and the unit silent for the rest of the process.
  pendingBatchIds_.clear();
  pendingContainers_.clear();
  pendingBatchQueueFull_ = false;
  // Pending batches are deleted from the store first. Then each log the group deletion returns is
  // reported to the delegates as sent and failed with the given error.
  for (const auto& log : storage_->deleteLogsWithGroupId(groupId)) notifyFailureBeforeSendingForItem(log, error);
}

// ---- the ingestion's and the token context's callbacks ----

void BCChannelUnitDefault::ingestionDidPause(BCIngestionProtocol* ingestion) {
  // Only this unit's own ingestion counts. It holds the pause with the same object create uses, so
  // the next resume releases either pause.
  if (ingestion_ && ingestion == ingestion_.get()) pauseWithIdentifyingObject(ingestion_);
}

void BCChannelUnitDefault::ingestionDidResume(BCIngestionProtocol* ingestion) {
  if (ingestion_ && ingestion == ingestion_.get()) resumeWithIdentifyingObject(ingestion_);
}

// The sender is not checked: a fatal error disables the unit and deletes its logs, and discard
// mode then refuses new ones.
void BCChannelUnitDefault::ingestionDidReceiveFatalError(BCIngestionProtocol* ingestion) {
  (void)ingestion;
  setEnabled(false, true);
}

// A new token may open a window for stored logs, so the unit rechecks once the earlier saves are
// done. The token itself is not used here.
void BCChannelUnitDefault::authTokenContextDidUpdateAuthToken(BCAuthTokenContext& context,
                                                              const std::optional<std::string>& authToken) {
  (void)context, (void)authToken;
  postInOrder([](BCChannelUnitDefault& unit) {
    BCLogInfo(kBCLogTag, "New auth token received, flushing queue.");
    unit.checkPendingLogs();
  });
}

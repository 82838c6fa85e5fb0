/*
 * Builds one channel group: a serial queue, a log store and a save backlog that every unit it
 * creates shares. Adding a unit makes the group that unit's delegate, records the unit with a
 * token forwarder, tells the group's delegates, subscribes the forwarder to the shared token
 * context, and then queues a check of earlier runs' logs. Group-wide enable, pause and resume
 * reach the ingestion first and then each unit, over a copy of the unit list taken under
 * channelsMutex_. Every unit notification is passed to the group's delegates in the order they
 * were added.
 */
#include "Beacon/Internals/Channel/BCChannelGroupDefault.h"

#include "Beacon/Internals/Context/BCAuthTokenContext.h"
#include "platform/exec/executor.h"

namespace {

// The token context holds its delegates strongly; this holds the unit weakly, so a unit lives no
// longer than its group.
class WeakTokenForwarder : public BCAuthTokenContextDelegate {
 public:
  // Holds the unit weakly; token updates arriving once the unit is gone are dropped.
  explicit WeakTokenForwarder(std::weak_ptr<BCChannelUnitDefault> unit) : unit_(std::move(unit)) {}
  void authTokenContextDidUpdateAuthToken(BCAuthTokenContext& context,
                                          const std::optional<std::string>& token) override {
    if (auto unit = unit_.lock()) unit->authTokenContextDidUpdateAuthToken(context, token);
  }

 private:
  std::weak_ptr<BCChannelUnitDefault> unit_;
};

}  // namespace

std::shared_ptr<BCChannelGroupDefault> BCChannelGroupDefault::create(const std::string& installId,
                                                                     const std::string& logUrl) {
  // The store is left null here, so the other create makes the default one.
  return create(std::make_shared<BCBeaconIngestion>(logUrl, installId));
}

std::shared_ptr<BCChannelGroupDefault> BCChannelGroupDefault::create(std::shared_ptr<BCIngestionProtocol> ingestion,
                                                                     std::shared_ptr<BCStorage> storage) {
  // The store's file is opened on the group's queue, at its first use: another process holding
  // its lock then holds that queue, never the caller (a program's launch).
  if (!storage)
    storage = std::make_shared<BCLogDBStorage>(std::make_shared<BCEncrypter>(), BCLogDBStorage::SetUp::OnFirstUse);
  // The constructor is private, so make_shared cannot reach it; ownership by a shared_ptr is still
  // needed for shared_from_this in addChannelUnitWithConfiguration.
  return std::shared_ptr<BCChannelGroupDefault>(new BCChannelGroupDefault(std::move(ingestion), std::move(storage)));
}

// backlog_ is declared after storage_ and queue_, so its initializer reads them already set;
// reordering the members would hand it an empty store and queue.
BCChannelGroupDefault::BCChannelGroupDefault(std::shared_ptr<BCIngestionProtocol> ingestion,
                                             std::shared_ptr<BCStorage> storage)
    : ingestion_(std::move(ingestion)),
      storage_(std::move(storage)),
      queue_(platform::Executor::shared().makeSerialQueue(kQueueName)),
      backlog_(std::make_shared<BCSaveBacklog>(storage_, queue_)) {}

std::shared_ptr<BCChannelUnitProtocol> BCChannelGroupDefault::addChannelUnitWithConfiguration(
    const BCChannelUnitConfigurationPtr& configuration) {
  return addChannelUnitWithConfiguration(configuration, ingestion_);
}

std::shared_ptr<BCChannelUnitProtocol> BCChannelGroupDefault::addChannelUnitWithConfiguration(
    const BCChannelUnitConfigurationPtr& configuration, const std::shared_ptr<BCIngestionProtocol>& ingestion) {
  // A null configuration adds no unit, notifies no one and answers null.
  if (!configuration) return nullptr;
  // A null ingestion argument falls back to the group's own, which may itself be null when the
  // group was made without one.
  auto unit =
      BCChannelUnitDefault::create(ingestion ? ingestion : ingestion_, storage_, configuration, queue_, backlog_);
  // Makes the group hear each of this unit's notifications, which the fan-out below passes on.
  unit->addDelegate(shared_from_this());
  auto forwarder = std::make_shared<WeakTokenForwarder>(unit);
  {
    // Only the two vectors are guarded; delegates and the token context are called after the lock
    // is released.
    std::lock_guard<std::mutex> lock(channelsMutex_);
    channels_.push_back(unit);
    tokenForwarders_.push_back(forwarder);
  }
  std::shared_ptr<BCChannelUnitProtocol> added = unit;
  // Delegates run on the caller's thread and see the unit before any earlier-run logs are looked
  // at.
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelGroupDidAddChannelUnit(*this, added); });
  // The forwarder is also kept in tokenForwarders_, so the group holds it as long as the group
  // lives.
  BCAuthTokenContext::sharedInstance()->addDelegate(forwarder);
  // The logs an earlier run left are looked at only after the delegates heard of the unit: a pause
  // one of them asked (no endpoint to send to) is queued ahead of them, and a full batch of them
  // is not sent before it.
  std::weak_ptr<BCChannelUnitDefault> weak = unit;
  // Weak capture: if the unit is gone by the time the queue runs this, the check is skipped.
  queue_->async([weak] {
    if (auto u = weak.lock()) u->checkLogsOfEarlierRuns();
  });
  return added;
}

// Returns a copy so callers walk the units without holding the mutex; units added meanwhile are
// not in it.
std::vector<std::shared_ptr<BCChannelUnitDefault>> BCChannelGroupDefault::channels() const {
  std::lock_guard<std::mutex> lock(channelsMutex_);
  return channels_;
}

// Linear search in creation order, first match wins; null when no unit has that group id.
std::shared_ptr<BCChannelUnitProtocol> BCChannelGroupDefault::channelUnitForGroupId(const std::string& groupId) {
  for (const auto& unit : channels())
    if (unit->configuration()->groupId() == groupId) return unit;
  return nullptr;
}

void BCChannelGroupDefault::addDelegate(const std::shared_ptr<BCChannelDelegate>& delegate) {
  delegates_.add(delegate);
}

void BCChannelGroupDefault::removeDelegate(const std::shared_ptr<BCChannelDelegate>& delegate) {
  delegates_.remove(delegate);
}

// The ingestion first, then every unit, then the group's delegates with the group itself as the
// channel.
void BCChannelGroupDefault::setEnabled(bool enabled, bool deleteDataOnDisabled) {
  // A group created without an ingestion skips this step.
  if (ingestion_) ingestion_->setEnabled(enabled, deleteDataOnDisabled);
  for (const auto& unit : channels()) unit->setEnabled(enabled, deleteDataOnDisabled);
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelDidSetEnabled(*this, enabled, deleteDataOnDisabled); });
}

// Pausing turns the ingestion off without deleting data; the units' own pause notifications reach
// the delegates through the fan-out.
void BCChannelGroupDefault::pauseWithIdentifyingObject(const BCIdentifyingObject& object) {
  if (ingestion_) ingestion_->setEnabled(false, false);
  for (const auto& unit : channels()) unit->pauseWithIdentifyingObject(object);
}

// The reverse of pause: the ingestion back on with nothing deleted, then each unit resumed with
// the same object.
void BCChannelGroupDefault::resumeWithIdentifyingObject(const BCIdentifyingObject& object) {
  if (ingestion_) ingestion_->setEnabled(true, false);
  for (const auto& unit : channels()) unit->resumeWithIdentifyingObject(object);
}

// Only an ingestion that is a BCHttpIngestion takes a URL; any other kind, or none, leaves this a
// no-op.
void BCChannelGroupDefault::setLogUrl(const std::string& logUrl) {
  if (auto http = std::dynamic_pointer_cast<BCHttpIngestion>(ingestion_)) http->setBaseURL(logUrl);
}

// Reaches only a BCBeaconIngestion; other ingestions ignore the secret.
void BCChannelGroupDefault::setAppSecret(const std::optional<std::string>& appSecret) {
  if (auto beacon = std::dynamic_pointer_cast<BCBeaconIngestion>(ingestion_)) beacon->setAppSecret(appSecret);
}

// The store and backlog pointers are copied into the task rather than this, so the task does not
// need the group alive when the queue runs it.
void BCChannelGroupDefault::setMaxStorageSize(std::int64_t sizeInBytes, std::function<void(bool)> completionHandler) {
  auto storage = storage_;
  auto backlog = backlog_;
  queue_->async([storage, backlog, sizeInBytes, completionHandler = std::move(completionHandler)] {
    storage->setMaxStorageSize(sizeInBytes, [backlog, sizeInBytes, completionHandler](bool changed) {
      // What may wait follows the store's size, so a burst that fits in the store still waits whole.
      if (changed) backlog->setStoredByteLimit(static_cast<std::size_t>(sizeInBytes));
      // Called whether or not the size changed; for example a 10485760-byte request the store
      // accepts also raises the backlog's limit to 10485760 bytes, while a refused one leaves it
      // as it was.
      if (completionHandler) completionHandler(changed);
    });
  });
}

// ---- fan-out ----

void BCChannelGroupDefault::channelPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) {
  // Each forwarder walks the delegate list as it stood when the call began, so delegates added or
  // removed during it take effect from the next notification.
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelPrepareLog(channel, log); });
}

void BCChannelGroupDefault::channelDidPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                                 const std::string& internalId, std::uint64_t flags) {
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelDidPrepareLog(channel, log, internalId, flags); });
}

void BCChannelGroupDefault::channelDidCompleteEnqueueingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                                            const std::string& internalId) {
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelDidCompleteEnqueueingLog(channel, log, internalId); });
}

void BCChannelGroupDefault::channelDidFinishEnqueueingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                                          const std::string& internalId, BCEnqueueOutcome outcome) {
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelDidFinishEnqueueingLog(channel, log, internalId, outcome); });
}

void BCChannelGroupDefault::channelWillSendLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) {
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelWillSendLog(channel, log); });
}

void BCChannelGroupDefault::channelDidSucceedSendingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) {
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelDidSucceedSendingLog(channel, log); });
}

void BCChannelGroupDefault::channelDidFailSendingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                                     const std::optional<platform::Error>& error) {
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelDidFailSendingLog(channel, log, error); });
}

void BCChannelGroupDefault::channelDidSetEnabled(BCChannelProtocol& channel, bool enabled, bool deleteDataOnDisabled) {
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelDidSetEnabled(channel, enabled, deleteDataOnDisabled); });
}

void BCChannelGroupDefault::channelDidPauseWithIdentifyingObject(BCChannelUnitProtocol& channel,
                                                                 const BCIdentifyingObject& object) {
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelDidPauseWithIdentifyingObject(channel, object); });
}

void BCChannelGroupDefault::channelDidResumeWithIdentifyingObject(BCChannelUnitProtocol& channel,
                                                                  const BCIdentifyingObject& object) {
  delegates_.forEach([&](BCChannelDelegate& d) { d.channelDidResumeWithIdentifyingObject(channel, object); });
}

// Stops at the first delegate that asks to filter; later delegates are not asked about that log.
bool BCChannelGroupDefault::channelUnitShouldFilterLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) {
  return delegates_.anyShouldFilter(channel, log);
}

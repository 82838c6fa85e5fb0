#pragma once
// The interfaces through which services, the channel group, the channel units and their
// observers talk: BCEnable, BCChannelProtocol (what a group and a unit both offer),
// BCChannelUnitProtocol (one channel), BCChannelGroupProtocol (the channels that share one store,
// one ingestion and one serial queue) and BCChannelDelegate (the observers).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Channel/BCChannelUnitConfiguration.h"
#include "Beacon/Internals/Storage/BCStorageLog.h"
#include "platform/exec/queue.h"
#include "platform/net/net_error.h"

class BCIngestionProtocol;
class BCChannelDelegate;
class BCChannelUnitProtocol;
class BCChannelGroupProtocol;

// Who holds a channel paused: any object, compared by identity and held weakly.
using BCIdentifyingObject = std::shared_ptr<const void>;

class BCEnable {
 public:
  virtual ~BCEnable() = default;
  // The second flag matters only when disabling: drop the data the receiver holds.
  virtual void setEnabled(bool enabled, bool deleteDataOnDisabled) = 0;
};

class BCChannelProtocol : public BCEnable {
 public:
  // Delegates are held weakly; adding one twice keeps one entry; a released one drops out.
  virtual void addDelegate(const std::shared_ptr<BCChannelDelegate>& delegate) = 0;
  virtual void removeDelegate(const std::shared_ptr<BCChannelDelegate>& delegate) = 0;
  // Sending stops while at least one identifying object holds the channel paused.
  virtual void pauseWithIdentifyingObject(const BCIdentifyingObject& object) = 0;
  virtual void resumeWithIdentifyingObject(const BCIdentifyingObject& object) = 0;
};

class BCChannelUnitProtocol : public BCChannelProtocol {
 public:
  // The flags reach the store unchanged (their low 8 bits are the persistence priority). The
  // outcome is told to the delegates.
  virtual void enqueueItem(const BCLogPtr& item, std::uint64_t flags) = 0;
  virtual void pauseSendingLogsWithToken(const std::string& token) = 0;
  virtual void resumeSendingLogsWithToken(const std::string& token) = 0;
  // On the unit's queue: send now, start the flush timer, or wait.
  virtual void checkPendingLogs() = 0;
  virtual BCChannelUnitConfigurationPtr configuration() const = 0;
  virtual void setConfiguration(BCChannelUnitConfigurationPtr configuration) = 0;
  virtual platform::QueuePtr logsDispatchQueue() const = 0;
  virtual void setLogsDispatchQueue(platform::QueuePtr queue) = 0;
};

class BCChannelGroupProtocol : public BCChannelProtocol {
 public:
  // A new unit sending through the group's ingestion; none for no configuration.
  virtual std::shared_ptr<BCChannelUnitProtocol> addChannelUnitWithConfiguration(
      const BCChannelUnitConfigurationPtr& configuration) = 0;
  // The same with an ingestion of its own (none: the group's).
  virtual std::shared_ptr<BCChannelUnitProtocol> addChannelUnitWithConfiguration(
      const BCChannelUnitConfigurationPtr& configuration, const std::shared_ptr<BCIngestionProtocol>& ingestion) = 0;
  virtual void setLogUrl(const std::string& logUrl) = 0;
  virtual void setAppSecret(const std::optional<std::string>& appSecret) = 0;
  virtual void setMaxStorageSize(std::int64_t sizeInBytes, std::function<void(bool)> completionHandler) = 0;
  // The first unit added with that group id, or none.
  virtual std::shared_ptr<BCChannelUnitProtocol> channelUnitForGroupId(const std::string& groupId) = 0;
};

// Every operation is optional: the defaults do nothing (and filter nothing). `channel` is the unit
// concerned; the group passes a unit's calls on unchanged and names itself only in
// channelDidSetEnabled.
//
// For one log the order is: channelPrepareLog, channelDidPrepareLog (caller's thread), then on
// the queue channelUnitShouldFilterLog and channelDidCompleteEnqueueingLog, and later
// channelWillSendLog followed by channelDidSucceedSendingLog or channelDidFailSendingLog. A log
// dropped from a full backlog is completed on the queue too, though not in its turn among the
// saves.
//
// How a log's enqueueing ended: in the store; refused by the store (a failed save, or dropped from
// a full backlog) though nothing meant to drop it; or not saved on purpose (a delegate's filter,
// a disabled or not yet configured channel).
enum class BCEnqueueOutcome { Stored, Refused, Vetoed };

class BCChannelDelegate {
 public:
  virtual ~BCChannelDelegate() = default;
  virtual void channelGroupDidAddChannelUnit(BCChannelGroupProtocol& group,
                                             const std::shared_ptr<BCChannelUnitProtocol>& unit) {
    (void)group, (void)unit;
  }
  // A delegate may change the log here.
  virtual void channelPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) { (void)channel, (void)log; }
  virtual void channelDidPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log, const std::string& internalId,
                                    std::uint64_t flags) {
    (void)channel, (void)log, (void)internalId, (void)flags;
  }
  virtual void channelDidCompleteEnqueueingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                               const std::string& internalId) {
    (void)channel, (void)log, (void)internalId;
  }
  // The same moment with its outcome; the units call this one. A delegate that needs no outcome
  // overrides channelDidCompleteEnqueueingLog, which this calls.
  virtual void channelDidFinishEnqueueingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                             const std::string& internalId, BCEnqueueOutcome outcome) {
    (void)outcome;
    channelDidCompleteEnqueueingLog(channel, log, internalId);
  }
  virtual void channelWillSendLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) { (void)channel, (void)log; }
  virtual void channelDidSucceedSendingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) {
    (void)channel, (void)log;
  }
  virtual void channelDidFailSendingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                        const std::optional<platform::Error>& error) {
    (void)channel, (void)log, (void)error;
  }
  virtual void channelDidSetEnabled(BCChannelProtocol& channel, bool enabled, bool deleteDataOnDisabled) {
    (void)channel, (void)enabled, (void)deleteDataOnDisabled;
  }
  virtual void channelDidPauseWithIdentifyingObject(BCChannelUnitProtocol& channel, const BCIdentifyingObject& object) {
    (void)channel, (void)object;
  }
  virtual void channelDidResumeWithIdentifyingObject(BCChannelUnitProtocol& channel,
                                                     const BCIdentifyingObject& object) {
    (void)channel, (void)object;
  }
  // On the queue, before a log is stored: true drops it.
  virtual bool channelUnitShouldFilterLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) {
    (void)channel, (void)log;
    return false;
  }
};

#pragma once
// BCChannelGroupDefault: the channels of one telemetry start. It owns the serial queue
// "io.beacon.ChannelGroupQueue" on which all log work runs, the log store and the default
// ingestion, creates the channel units, and is itself a delegate of every unit, passing each
// unit's notifications on to its own delegates (the services and the common-schema mirroring).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Channel/BCChannelDelegateSet.h"
#include "Beacon/Internals/Channel/BCChannelProtocol.h"
#include "Beacon/Internals/Channel/BCChannelUnitDefault.h"
#include "Beacon/Internals/Ingestion/BCBeaconIngestion.h"

class BCChannelGroupDefault : public BCChannelGroupProtocol,
                              public BCChannelDelegate,
                              public std::enable_shared_from_this<BCChannelGroupDefault> {
 public:
  static constexpr const char* kQueueName = "io.beacon.ChannelGroupQueue";

  // A group sending through a Beacon ingestion at the log URL, with the install id.
  static std::shared_ptr<BCChannelGroupDefault> create(const std::string& installId, const std::string& logUrl);
  // A group with the given ingestion (or none) and a new log store (the given one in tests).
  static std::shared_ptr<BCChannelGroupDefault> create(std::shared_ptr<BCIngestionProtocol> ingestion,
                                                       std::shared_ptr<BCStorage> storage = nullptr);

  // ---- BCChannelGroupProtocol ----
  std::shared_ptr<BCChannelUnitProtocol> addChannelUnitWithConfiguration(
      const BCChannelUnitConfigurationPtr& configuration) override;
  std::shared_ptr<BCChannelUnitProtocol> addChannelUnitWithConfiguration(
      const BCChannelUnitConfigurationPtr& configuration,
      const std::shared_ptr<BCIngestionProtocol>& ingestion) override;
  void setLogUrl(const std::string& logUrl) override;
  void setAppSecret(const std::optional<std::string>& appSecret) override;
  void setMaxStorageSize(std::int64_t sizeInBytes, std::function<void(bool)> completionHandler) override;
  std::shared_ptr<BCChannelUnitProtocol> channelUnitForGroupId(const std::string& groupId) override;
  void addDelegate(const std::shared_ptr<BCChannelDelegate>& delegate) override;
  void removeDelegate(const std::shared_ptr<BCChannelDelegate>& delegate) override;
  void pauseWithIdentifyingObject(const BCIdentifyingObject& object) override;
  void resumeWithIdentifyingObject(const BCIdentifyingObject& object) override;
  void setEnabled(bool enabled, bool deleteDataOnDisabled) override;

  // ---- BCChannelDelegate: the units' notifications, passed on ----
  void channelPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;
  void channelDidPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log, const std::string& internalId,
                            std::uint64_t flags) override;
  void channelDidCompleteEnqueueingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                       const std::string& internalId) override;
  void channelDidFinishEnqueueingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log, const std::string& internalId,
                                     BCEnqueueOutcome outcome) override;
  void channelWillSendLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;
  void channelDidSucceedSendingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;
  void channelDidFailSendingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                const std::optional<platform::Error>& error) override;
  void channelDidSetEnabled(BCChannelProtocol& channel, bool enabled, bool deleteDataOnDisabled) override;
  void channelDidPauseWithIdentifyingObject(BCChannelUnitProtocol& channel, const BCIdentifyingObject& object) override;
  void channelDidResumeWithIdentifyingObject(BCChannelUnitProtocol& channel,
                                             const BCIdentifyingObject& object) override;
  bool channelUnitShouldFilterLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;

  std::shared_ptr<BCIngestionProtocol> ingestion() const { return ingestion_; }
  std::shared_ptr<BCStorage> storage() const { return storage_; }
  platform::QueuePtr logsDispatchQueue() const { return queue_; }
  // Where the logs of every unit wait for the store.
  const std::shared_ptr<BCSaveBacklog>& backlog() const { return backlog_; }
  // The units in the order of their creation.
  std::vector<std::shared_ptr<BCChannelUnitDefault>> channels() const;

 private:
  BCChannelGroupDefault(std::shared_ptr<BCIngestionProtocol> ingestion, std::shared_ptr<BCStorage> storage);

  std::shared_ptr<BCIngestionProtocol> ingestion_;
  std::shared_ptr<BCStorage> storage_;
  platform::QueuePtr queue_;
  std::shared_ptr<BCSaveBacklog> backlog_;
  mutable std::mutex channelsMutex_;
  std::vector<std::shared_ptr<BCChannelUnitDefault>> channels_;
  std::vector<std::shared_ptr<BCAuthTokenContextDelegate>> tokenForwarders_;
  BCChannelDelegateSet delegates_;
};

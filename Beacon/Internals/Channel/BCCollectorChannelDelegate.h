#pragma once
// BCCollectorChannelDelegate: joins the common-schema pipeline to the channels. Registered with
// the channel group, it gives every channel a mirror channel (the parent's group id followed by
// "/one") sending through a single shared collector ingestion, numbers common-schema logs per
// instrumentation key, mirrors logs that carry transmission target tokens as common-schema logs,
// keeps such logs out of the Beacon store, rejects common-schema logs with bad names, and makes
// each mirror follow its parent's enabled, paused and resumed state.
//
// Numbering and mirroring run on every enqueuing thread, so both tables take a lock.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Beacon/Internals/Channel/BCChannelProtocol.h"
#include "Beacon/Internals/Ingestion/BCCollectorIngestion.h"
#include "Beacon/Internals/Model/BCCSEpochAndSeq.h"

class BCCommonSchemaLog;

class BCCollectorChannelDelegate : public BCChannelDelegate {
 public:
  // Used when no base URL is given: under the reserved ".invalid" domain, so nothing leaves the
  // machine until a real endpoint is configured.
  static constexpr const char* kDefaultCollectorBaseUrl = "https://collector.beacon.invalid";
  static constexpr const char* kCollectorGroupIdSuffix = "/one";
  static constexpr const char* kNamePattern = "^[a-zA-Z0-9]((\\.(?!(\\.|$)))|[_a-zA-Z0-9]){3,99}$";

  BCCollectorChannelDelegate(std::string installId, const std::optional<std::string>& baseUrl,
                             std::shared_ptr<BCIngestionProtocol> collectorIngestion = nullptr);

  void setLogUrl(const std::string& logUrl);
  static bool isCollectorGroup(const std::string& groupId);
  static bool shouldSendLogToCollector(const BCLogPtr& log);
  static bool validateLog(const BCCommonSchemaLog& log);
  static bool validateLogName(const std::optional<std::string>& name);

  const std::string& baseUrl() const { return baseUrl_; }
  std::shared_ptr<BCIngestionProtocol> collectorIngestion() const { return collectorIngestion_; }
  std::shared_ptr<BCChannelUnitProtocol> mirrorForGroupId(const std::string& groupId) const;
  std::optional<BCCSEpochAndSeq> epochAndSeqForIKey(const std::string& iKey) const;

  // ---- BCChannelDelegate ----
  void channelGroupDidAddChannelUnit(BCChannelGroupProtocol& group,
                                     const std::shared_ptr<BCChannelUnitProtocol>& unit) override;
  void channelPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;
  void channelDidPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log, const std::string& internalId,
                            std::uint64_t flags) override;
  bool channelUnitShouldFilterLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;
  void channelDidSetEnabled(BCChannelProtocol& channel, bool enabled, bool deleteDataOnDisabled) override;
  void channelDidPauseWithIdentifyingObject(BCChannelUnitProtocol& channel, const BCIdentifyingObject& object) override;
  void channelDidResumeWithIdentifyingObject(BCChannelUnitProtocol& channel,
                                             const BCIdentifyingObject& object) override;

 private:
  std::string installId_;
  std::string baseUrl_;
  std::shared_ptr<BCIngestionProtocol> collectorIngestion_;
  mutable std::mutex mutex_;  // guards both tables
  std::map<std::string, std::shared_ptr<BCChannelUnitProtocol>> collectorChannels_;
  std::map<std::string, BCCSEpochAndSeq> epochsAndSeqsByIKey_;
};

/*
 * Gives each channel unit added to a group a mirror unit under the parent's group id plus the
 * collector suffix, and has every mirror send through the one collector ingestion. While a log is
 * prepared, common-schema logs get an epoch, a sequence number per iKey and the install id. After
 * preparation, common-schema logs go to the mirror as they are, and token-carrying logs that can
 * convert are turned into common-schema logs first. Both maps sit under one mutex, and enable,
 * pause and resume on a parent are passed on to its mirror.
 */
#include "Beacon/Internals/Channel/BCCollectorChannelDelegate.h"

#include "Beacon/Internals/Channel/BCFreshIdentifier.h"
#include "Beacon/Internals/Model/BCCSExtensionRecords.h"
#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "platform/text/regex.h"

namespace {

constexpr const char* kValidationFailed = "Log validation failed.";

// A suffix longer than s gives false before compare runs, so the offset never goes negative.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// The default ingestion reads baseUrl_, which holds its value here because baseUrl_ is declared
// and so initialised before collectorIngestion_.
BCCollectorChannelDelegate::BCCollectorChannelDelegate(std::string installId, const std::optional<std::string>& baseUrl,
                                                       std::shared_ptr<BCIngestionProtocol> collectorIngestion)
    : installId_(std::move(installId)),
      baseUrl_(baseUrl.value_or(kDefaultCollectorBaseUrl)),
      collectorIngestion_(collectorIngestion ? std::move(collectorIngestion)
                                             : std::make_shared<BCCollectorIngestion>(baseUrl_)) {}

void BCCollectorChannelDelegate::setLogUrl(const std::string& logUrl) {
  // Any ingestion other than BCHttpIngestion is left unchanged, and baseUrl_ keeps the
  // constructor's value.
  if (auto http = std::dynamic_pointer_cast<BCHttpIngestion>(collectorIngestion_)) http->setBaseURL(logUrl);
}

// For example, "events/one" is a collector group and "events" is not.
bool BCCollectorChannelDelegate::isCollectorGroup(const std::string& groupId) {
  return endsWith(groupId, kCollectorGroupIdSuffix);
}

// True only for a non-null log that carries target tokens, is not already common-schema and
// implements BCLogConversion.
bool BCCollectorChannelDelegate::shouldSendLogToCollector(const BCLogPtr& log) {
  if (!log || log->transmissionTargetTokens().empty()) return false;
  if (log->asCommonSchemaLog() != nullptr) return false;
  return dynamic_cast<const BCLogConversion*>(log.get()) != nullptr;
}

bool BCCollectorChannelDelegate::validateLog(const BCCommonSchemaLog& log) { return validateLogName(log.name()); }

bool BCCollectorChannelDelegate::validateLogName(const std::optional<std::string>& name) {
  if (!name || name->empty()) {
    BCLogError(kBCLogTag, std::string(kValidationFailed) + " Name must not be nil or empty.");
    return false;
  }
  // The pattern is anchored at both ends, so a match is the whole name and replacing it leaves
  // nothing; PCRE2 keeps a long hostile name from exhausting the stack.
  auto replaced = platform::regexReplaceAll(*name, kNamePattern, "", false);
  // A failed replace leaves no value and counts as invalid. By the pattern, a name has 4 to 100
  // characters, starts with a letter or digit, and has no doubled or trailing dot, so "ab" and
  // "abc." fail.
  if (replaced && replaced.value().empty()) return true;
  BCLogError(kBCLogTag,
             std::string(kValidationFailed) + " Name must match '" + kNamePattern + "' but was '" + *name + "'");
  return false;
}

// The shared pointer is copied out under the lock, so the caller can use the mirror after the lock
// is released.
std::shared_ptr<BCChannelUnitProtocol> BCCollectorChannelDelegate::mirrorForGroupId(const std::string& groupId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = collectorChannels_.find(groupId);
  return it == collectorChannels_.end() ? nullptr : it->second;
}

std::optional<BCCSEpochAndSeq> BCCollectorChannelDelegate::epochAndSeqForIKey(const std::string& iKey) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = epochsAndSeqsByIKey_.find(iKey);
  if (it == epochsAndSeqsByIKey_.end()) return std::nullopt;
  return it->second;
}

void BCCollectorChannelDelegate::channelGroupDidAddChannelUnit(BCChannelGroupProtocol& group,
                                                               const std::shared_ptr<BCChannelUnitProtocol>& unit) {
  const auto parent = unit->configuration();
  // Mirrors get no mirror of their own, which ends the re-entry caused by adding one.
  if (isCollectorGroup(parent->groupId())) return;
  auto config = BCChannelUnitConfiguration::defaultConfiguration(parent->groupId() + kCollectorGroupIdSuffix,
                                                                 parent->flushInterval());
  // Adding the mirror calls this again for the mirror, which is left alone above.
  auto mirror = group.addChannelUnitWithConfiguration(config, collectorIngestion_);
  // The lock covers only the map write, so the group's add and the re-entrant call run without it.
  // A second parent with the same group id replaces the stored mirror.
  std::lock_guard<std::mutex> lock(mutex_);
  collectorChannels_[parent->groupId()] = mirror;
}

void BCCollectorChannelDelegate::channelPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) {
  (void)channel;
  auto* csLog = log ? log->asCommonSchemaLog() : nullptr;
  if (csLog == nullptr) return;
  // Logs without an iKey all share the counter under the empty key.
  const std::string iKey = csLog->iKey().value_or("");
  std::string epoch;
  std::uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = epochsAndSeqsByIKey_.find(iKey);
    if (it == epochsAndSeqsByIKey_.end())
      it = epochsAndSeqsByIKey_.emplace(iKey, BCCSEpochAndSeq(BCFreshIdentifier("local-epoch"))).first;
    // The count goes up before it is read, and epoch and seq are copied so the log is stamped
    // outside the lock.
    it->second.setSeq(it->second.seq() + 1);
    epoch = it->second.epoch();
    seq = it->second.seq();
  }
  // Extensions are made only when missing, so any other fields already on the log are kept.
  if (!csLog->ext()) csLog->setExt(std::make_shared<BCCSExtensions>());
  if (!csLog->ext()->sdkExt()) csLog->ext()->setSdkExt(std::make_shared<BCSDKExtension>());
  auto& sdk = *csLog->ext()->sdkExt();
  sdk.setEpoch(epoch);
  sdk.setSeq(static_cast<std::int64_t>(seq));
  sdk.setInstallId(installId_);
}

void BCCollectorChannelDelegate::channelDidPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                                      const std::string& internalId, std::uint64_t flags) {
  (void)internalId;
  const std::string groupId = channel.configuration()->groupId();
  // Logs prepared on a mirror are not mirrored again.
  if (isCollectorGroup(groupId)) return;
  auto mirror = mirrorForGroupId(groupId);
  if (!mirror) return;
  if (log && log->asCommonSchemaLog() != nullptr) {
    mirror->enqueueItem(log, flags);
    return;
  }
  if (!shouldSendLogToCollector(log)) return;
  // Never null here, since shouldSendLogToCollector just checked for BCLogConversion.
  const auto* conversion = dynamic_cast<const BCLogConversion*>(log.get());
  // A conversion that yields nothing enqueues nothing.
  if (auto logs = conversion->toCommonSchemaLogsWithFlags(flags))
    for (const auto& csLog : *logs) mirror->enqueueItem(csLog, flags);
}

bool BCCollectorChannelDelegate::channelUnitShouldFilterLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) {
  // Common-schema logs are kept only in collector groups, and only with a valid name. Other logs
  // are filtered out when they carry tokens, so those reach the collector only through the mirror.
  if (const auto* csLog = dynamic_cast<const BCCommonSchemaLog*>(log.get())) {
    if (!isCollectorGroup(channel.configuration()->groupId())) return true;
    return !validateLog(*csLog);
  }
  return !log->transmissionTargetTokens().empty();
}

void BCCollectorChannelDelegate::channelDidSetEnabled(BCChannelProtocol& channel, bool enabled,
                                                      bool deleteDataOnDisabled) {
  if (auto* unit = dynamic_cast<BCChannelUnitProtocol*>(&channel)) {
    const std::string groupId = unit->configuration()->groupId();
    if (isCollectorGroup(groupId)) return;
    if (auto mirror = mirrorForGroupId(groupId)) mirror->setEnabled(enabled, deleteDataOnDisabled);
    return;
  }
  // Disabling a whole group with data deletion clears the numbering, so the next log for each iKey
  // starts a new epoch.
  if (dynamic_cast<BCChannelGroupProtocol*>(&channel) != nullptr && !enabled && deleteDataOnDisabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    epochsAndSeqsByIKey_.clear();
  }
}

void BCCollectorChannelDelegate::channelDidPauseWithIdentifyingObject(BCChannelUnitProtocol& channel,
                                                                      const BCIdentifyingObject& object) {
  // The same identifying object is passed on, so a later resume with it matches on the mirror.
  if (auto mirror = mirrorForGroupId(channel.configuration()->groupId())) mirror->pauseWithIdentifyingObject(object);
}

void BCCollectorChannelDelegate::channelDidResumeWithIdentifyingObject(BCChannelUnitProtocol& channel,
                                                                       const BCIdentifyingObject& object) {
  if (auto mirror = mirrorForGroupId(channel.configuration()->groupId())) mirror->resumeWithIdentifyingObject(object);
}

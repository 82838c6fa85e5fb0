/*
 * Builds one channel's configuration and rejects it with std::invalid_argument when the batch size
 * limit or the pending batches limit is zero; the message names the group id. The factory fills in
 * the default priority and limits.
 */
#include "Beacon/Internals/Channel/BCChannelUnitConfiguration.h"

#include <stdexcept>

BCChannelUnitConfiguration::BCChannelUnitConfiguration(std::string groupId, std::int64_t priority,
                                                       std::uint64_t flushInterval, std::uint64_t batchSizeLimit,
                                                       std::uint64_t pendingBatchesLimit)
    : groupId_(std::move(groupId)),
      priority_(priority),
      flushInterval_(flushInterval),
      batchSizeLimit_(batchSizeLimit),
      pendingBatchesLimit_(pendingBatchesLimit) {
  // These checks run after the members are set, so the message reads groupId_ and not the
  // moved-from parameter.
  if (batchSizeLimit_ < 1)
    throw std::invalid_argument("channel \"" + groupId_ + "\": the batch size limit must be at least 1");
  if (pendingBatchesLimit_ < 1)
    throw std::invalid_argument("channel \"" + groupId_ + "\": the pending batches limit must be at least 1");
}

std::shared_ptr<const BCChannelUnitConfiguration> BCChannelUnitConfiguration::defaultConfiguration(
    std::string groupId, std::uint64_t flushInterval) {
  return std::make_shared<const BCChannelUnitConfiguration>(std::move(groupId), kDefaultPriority, flushInterval,
                                                            kDefaultBatchSizeLimit, kDefaultPendingBatchesLimit);
}

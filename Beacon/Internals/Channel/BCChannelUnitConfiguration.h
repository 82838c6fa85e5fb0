#pragma once
// The immutable configuration of one channel: its group id (the key of its logs in the store and
// of the unit in its group), a priority that is carried and reported only, the flush interval in
// whole seconds, the batch size limit and the number of batches that may be in flight.
//
// The default flush interval (3 seconds) is also a threshold of the channel unit: only a channel
// whose interval is exactly 3 sends as soon as its count reaches the batch size limit, and only a
// channel whose interval is longer keeps the start of its wait across launches.

#include <cstdint>
#include <memory>
#include <string>

class BCChannelUnitConfiguration {
 public:
  static constexpr std::uint64_t kDefaultFlushInterval = 3;
  static constexpr std::uint64_t kDefaultBatchSizeLimit = 50;
  static constexpr std::uint64_t kDefaultPendingBatchesLimit = 3;
  static constexpr std::int64_t kDefaultPriority = 1;

  // Throws std::invalid_argument when the batch size limit or the pending batches limit is below
  // 1: a channel could never send with either, and its flush would loop for ever.
  BCChannelUnitConfiguration(std::string groupId, std::int64_t priority, std::uint64_t flushInterval,
                             std::uint64_t batchSizeLimit, std::uint64_t pendingBatchesLimit);
  // Priority 1, batch size limit 50, 3 batches in flight.
  static std::shared_ptr<const BCChannelUnitConfiguration> defaultConfiguration(
      std::string groupId, std::uint64_t flushInterval = kDefaultFlushInterval);

  const std::string& groupId() const { return groupId_; }
  std::int64_t priority() const { return priority_; }
  std::uint64_t flushInterval() const { return flushInterval_; }
  std::uint64_t batchSizeLimit() const { return batchSizeLimit_; }
  std::uint64_t pendingBatchesLimit() const { return pendingBatchesLimit_; }

 private:
  std::string groupId_;
  std::int64_t priority_;
  std::uint64_t flushInterval_;
  std::uint64_t batchSizeLimit_;
  std::uint64_t pendingBatchesLimit_;
};

using BCChannelUnitConfigurationPtr = std::shared_ptr<const BCChannelUnitConfiguration>;

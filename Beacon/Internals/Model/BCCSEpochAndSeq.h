#pragma once
// The numbering of common-schema logs of one iKey: an epoch (a fresh UUID text per process) and
// a sequence number that the first log of the epoch sees as 1.

#include <cstdint>
#include <string>

class BCCSEpochAndSeq {
 public:
  explicit BCCSEpochAndSeq(std::string epoch) : epoch_(std::move(epoch)) {}

  const std::string& epoch() const { return epoch_; }
  void setEpoch(std::string epoch) { epoch_ = std::move(epoch); }
  std::uint64_t seq() const { return seq_; }
  void setSeq(std::uint64_t seq) { seq_ = seq; }

 private:
  std::string epoch_;
  std::uint64_t seq_ = 0;
};

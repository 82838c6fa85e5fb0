#pragma once
// One upload attempt series of one log container: what is sent, the caller's handler, the retry
// count and the one-shot retry timer. The ingestion that created it holds it in its table of
// pending calls and serialises everything that touches it under its own lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Ingestion/BCIngestionProtocol.h"
#include "platform/exec/timer.h"

class BCIngestionCall : public std::enable_shared_from_this<BCIngestionCall> {
 public:
  using Interval = std::chrono::milliseconds;
  explicit BCIngestionCall(std::vector<Interval> retryIntervals)
      : retryIntervals_(std::move(retryIntervals)) {}
  ~BCIngestionCall() { resetTimer(); }

  std::weak_ptr<BCIngestionCallDelegate> delegate;
  bool submitted = false;
  BCLogContainerPtr data;
  std::optional<std::string> eTag;
  std::optional<std::string> authToken;
  std::string callId;
  BCSendAsyncCompletionHandler completionHandler;

  bool hasReachedMaxRetries() const { return retryCount_ >= retryIntervals_.size(); }
  // Half the interval plus a uniform random part below the other half; 0 past the last one.
  std::chrono::milliseconds delayForRetryCount(std::uint64_t retryCount) const;
  void startRetryTimerWithStatusCode(std::uint64_t statusCode);
  void resetTimer();
  void resetRetry();
  std::uint64_t retryCount() const { return retryCount_; }
  bool hasPendingTimer() const { return timer_.isValid(); }

  // The outcome of one request (on the session's delegate queue, under the ingestion's lock).
  void callCompleted(const std::optional<platform::HttpResponse>& response,
                     const std::optional<std::string>& data,
                     const std::optional<platform::Error>& error);

 private:
  std::vector<Interval> retryIntervals_;
  std::uint64_t retryCount_ = 0;
  platform::Timer timer_;
};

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
#include "Beacon/Internals/Network/BCRetry.h"

class BCIngestionCall : public std::enable_shared_from_this<BCIngestionCall> {
 public:
  using Interval = BCRetryPolicy::Interval;
  explicit BCIngestionCall(std::vector<Interval> retryIntervals) : retry_(BCRetryPolicy(std::move(retryIntervals))) {}

  std::weak_ptr<BCIngestionCallDelegate> delegate;
  bool submitted = false;
  BCLogContainerPtr data;
  std::optional<std::string> eTag;
  std::optional<std::string> authToken;
  std::string callId;
  BCSendAsyncCompletionHandler completionHandler;

  bool hasReachedMaxRetries() const { return retry_.hasReachedMaxRetries(); }
  // In whole seconds: half the interval plus a uniform random part below the other half; 0 past
  // the last one.
  std::chrono::milliseconds delayForRetryCount(std::size_t retryCount) const {
    return retry_.policy().delayForRetryCount(retryCount);
  }
  void startRetryTimerWithStatusCode(std::int64_t statusCode);
  void resetTimer() { retry_.cancel(); }
  void resetRetry() { retry_.reset(); }
  std::size_t retryCount() const { return retry_.retryCount(); }
  bool hasPendingTimer() const { return retry_.hasPendingTimer(); }

  // The outcome of one request (on the session's delegate queue, under the ingestion's lock).
  void callCompleted(const std::optional<platform::HttpResponse>& response, const std::optional<std::string>& data,
                     const std::optional<platform::Error>& error);

 private:
  BCRetryTimer retry_;
};

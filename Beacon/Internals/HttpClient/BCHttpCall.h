#pragma once
// One request of the standalone HTTP client with its retry state.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Network/BCRetry.h"
#include "platform/net/url_session.h"

// (response body, HTTP response, error).
using BCHttpRequestCompletionHandler =
    std::function<void(const std::optional<std::string>& data, const std::optional<platform::HttpResponse>& response,
                       const std::optional<platform::Error>& error)>;

class BCHttpCall : public std::enable_shared_from_this<BCHttpCall> {
 public:
  using Interval = BCRetryPolicy::Interval;
  BCHttpCall(std::string url, std::string method, platform::HttpHeaders headers, std::optional<std::string> data,
             std::vector<Interval> retryIntervals, bool compressionEnabled,
             BCHttpRequestCompletionHandler completionHandler);

  const std::string url;
  const std::string method;
  platform::HttpHeaders headers;
  std::optional<std::string> data;
  BCHttpRequestCompletionHandler completionHandler;
  bool inProgress = false;  // guarded by the client's lock

  bool hasReachedMaxRetries() const { return retry_.hasReachedMaxRetries(); }
  void resetRetry() { retry_.reset(); }
  std::size_t retryCount() const { return retry_.retryCount(); }
  bool hasPendingTimer() const { return retry_.hasPendingTimer(); }
  std::chrono::milliseconds delayForRetryCount(std::size_t retryCount) const {
    return retry_.policy().delayForRetryCount(retryCount);
  }
  // Arms the one-shot timer: after `retryAfter` when given, else the randomised delay of the
  // current retry; `event` runs on the global queue while the call lives.
  void startRetryTimer(std::int64_t statusCode, std::optional<std::chrono::milliseconds> retryAfter,
                       std::function<void(BCHttpCall&)> event);

 private:
  BCRetryTimer retry_;
};

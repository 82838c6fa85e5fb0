#pragma once
// One request of the standalone HTTP client with its retry state.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/exec/timer.h"
#include "platform/net/url_session.h"

// (response body, HTTP response, error).
using BCHttpRequestCompletionHandler =
    std::function<void(const std::optional<std::string>& data,
                       const std::optional<platform::HttpResponse>& response,
                       const std::optional<platform::Error>& error)>;

class BCHttpCall : public std::enable_shared_from_this<BCHttpCall> {
 public:
  using Interval = std::chrono::milliseconds;
  BCHttpCall(std::string url, std::string method, platform::HttpHeaders headers,
             std::optional<std::string> data, std::vector<Interval> retryIntervals,
             bool compressionEnabled, BCHttpRequestCompletionHandler completionHandler);
  ~BCHttpCall() { resetRetry(); }

  const std::string url;
  const std::string method;
  platform::HttpHeaders headers;
  std::optional<std::string> data;
  BCHttpRequestCompletionHandler completionHandler;
  bool inProgress = false;  // guarded by the client's lock

  bool hasReachedMaxRetries();
  void resetRetry();
  int retryCount();
  bool hasPendingTimer();
  // Arms the one-shot timer: after `retryAfter` when given, else the randomised delay of the
  // current retry; `event` runs on the global queue while the call lives.
  void startRetryTimer(long statusCode, std::optional<std::chrono::milliseconds> retryAfter,
                       std::function<void(BCHttpCall&)> event);
  std::chrono::milliseconds delayForRetryCount(int retryCount);

 private:
  std::recursive_mutex lock_;
  platform::Timer timer_;
  int retryCount_ = 0;
  std::vector<Interval> retryIntervals_;
};

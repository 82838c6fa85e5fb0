#include "Beacon/Internals/HttpClient/BCHttpCall.h"

#include <random>

#include "Beacon/Internals/Ingestion/BCCompression.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"
#include "platform/exec/executor.h"

BCHttpCall::BCHttpCall(std::string url, std::string method, platform::HttpHeaders headers,
                       std::optional<std::string> data, std::vector<Interval> retryIntervals,
                       bool compressionEnabled, BCHttpRequestCompletionHandler completionHandler)
    : url(std::move(url)),
      method(std::move(method)),
      headers(std::move(headers)),
      data(std::move(data)),
      completionHandler(std::move(completionHandler)),
      retryIntervals_(std::move(retryIntervals)) {
  if (compressionEnabled && this->data && this->data->size() >= kBCCompressionThreshold) {
    if (auto gz = BCCompression::compressData(*this->data)) {
      this->data = std::move(*gz);
      platform::setHeader(this->headers, "Content-Encoding", "gzip");
    }
  }
  if (this->data && !platform::findHeader(this->headers, "Content-Type"))
    this->headers.emplace_back("Content-Type", "application/json");
}

bool BCHttpCall::hasReachedMaxRetries() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return retryCount_ >= static_cast<int>(retryIntervals_.size());
}

void BCHttpCall::resetRetry() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  timer_.cancel();
  retryCount_ = 0;
}

int BCHttpCall::retryCount() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return retryCount_;
}

bool BCHttpCall::hasPendingTimer() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return timer_.isValid();
}

std::chrono::milliseconds BCHttpCall::delayForRetryCount(int retryCount) {
  if (retryCount < 0 || retryCount >= static_cast<int>(retryIntervals_.size()))
    return std::chrono::milliseconds(0);
  std::uint64_t half = static_cast<std::uint64_t>(retryIntervals_[retryCount].count()) / 2;
  if (half == 0) return std::chrono::milliseconds(0);
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::chrono::milliseconds(half + std::uniform_int_distribution<std::uint64_t>(0, half - 1)(random));
}

void BCHttpCall::startRetryTimer(long statusCode,
                                 std::optional<std::chrono::milliseconds> retryAfter,
                                 std::function<void(BCHttpCall&)> event) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  timer_.cancel();
  auto delay = retryAfter ? *retryAfter : delayForRetryCount(retryCount_);
  BCLogWarning(kBCLogTag, BCStringWithFormat("Call attempt #%d failed with status code: %ld, it "
                                             "will be retried in %lld ms.",
                                             retryCount_, statusCode,
                                             static_cast<long long>(delay.count())));
  ++retryCount_;
  auto& executor = platform::Executor::shared();
  timer_ = executor.scheduleTimer<BCHttpCall>(
      executor.globalQueue(),
      platform::TimerSpec::once(executor.clock().now() + delay, std::chrono::seconds(1)),
      weak_from_this(), [event = std::move(event)](BCHttpCall& call) {
        {
          std::lock_guard<std::recursive_mutex> inner(call.lock_);
          call.timer_.cancel();  // fired: a reply during the send may arm the next one
        }
        event(call);
      });
}

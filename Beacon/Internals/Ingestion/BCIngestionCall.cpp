#include "Beacon/Internals/Ingestion/BCIngestionCall.h"

#include <random>

#include "Beacon/Internals/Ingestion/BCHttpUtil.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"
#include "platform/exec/executor.h"

std::chrono::milliseconds BCIngestionCall::delayForRetryCount(std::uint64_t retryCount) const {
  if (retryCount >= retryIntervals_.size()) return std::chrono::milliseconds(0);
  std::uint64_t half = static_cast<std::uint64_t>(retryIntervals_[retryCount].count()) / 2;
  if (half == 0) return std::chrono::milliseconds(0);
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> extra(0, half - 1);
  return std::chrono::milliseconds(half + extra(random));
}

void BCIngestionCall::resetTimer() { timer_.cancel(); }

void BCIngestionCall::resetRetry() {
  retryCount_ = 0;
  resetTimer();
}

void BCIngestionCall::startRetryTimerWithStatusCode(std::uint64_t statusCode) {
  resetTimer();
  auto delay = delayForRetryCount(retryCount_);
  BCLogWarning(kBCLogTag, BCStringWithFormat("Call attempt #%llu failed with status code: %llu, "
                                             "it will be retried in %lld ms.",
                                             static_cast<unsigned long long>(retryCount_),
                                             static_cast<unsigned long long>(statusCode),
                                             static_cast<long long>(delay.count())));
  ++retryCount_;
  auto& executor = platform::Executor::shared();
  // The timer holds the call weakly: a call the ingestion has dropped is never sent again.
  timer_ = executor.scheduleTimer<BCIngestionCall>(
      executor.globalQueue(),
      platform::TimerSpec::once(executor.clock().now() + delay, std::chrono::seconds(1)),
      weak_from_this(), [](BCIngestionCall& call) {
        // This timer has fired: cancel it before sending, so a fast reply that arms the next
        // timer is never undone by a late cancellation of this one.
        call.resetTimer();
        if (auto delegate = call.delegate.lock()) delegate->sendCallAsync(call.shared_from_this());
      });
}

void BCIngestionCall::callCompleted(const std::optional<platform::HttpResponse>& response,
                                    const std::optional<std::string>& responseData,
                                    const std::optional<platform::Error>& error) {
  auto delegate = this->delegate.lock();
  std::int64_t status = response ? response->statusCode : 0;
  bool noInternet = BCHttpUtil::isNoInternetConnectionError(error);
  bool ssl = BCHttpUtil::isSSLConnectionError(error);
  if (noInternet || ssl) {
    // Only a network that is really down makes the call wait for the next resume; a reset or a
    // TLS failure while the network is up would otherwise leave the batch pending for good, so
    // it is retried like any recoverable failure.
    if (!delegate || !delegate->isNetworkReachable()) {
      resetRetry();
      BCLogInfo(kBCLogTag, std::string("Ingestion call failed with error: ") +
                               (noInternet ? "Internet connection is down."
                                           : "Could not establish secure connection."));
      return;
    }
    status = 0;
  }
  if (BCHttpUtil::isRecoverableError(status) && !hasReachedMaxRetries()) {
    startRetryTimerWithStatusCode(static_cast<std::uint64_t>(status));
    return;
  }
  std::optional<platform::Error> finalError = error;
  // The service accepted the batch with any 2xx.
  if (!finalError && !BCHttpUtil::isSuccessStatusCode(status)) {
    platform::ValueDictionary info;
    info[kBCConnectionHttpCodeErrorKey] = platform::Value(status);
    finalError = platform::Error(kBCErrorDomain, kBCConnectionHttpErrorCode,
                                 "An HTTP error occured.", std::move(info));
  }
  bool exhausted = BCHttpUtil::isRecoverableError(status) && hasReachedMaxRetries();
  bool fatal = finalError && !exhausted && finalError->code != platform::url_error::kCancelled;
  if (completionHandler) completionHandler(callId, response, responseData, finalError);
  if (delegate)
    delegate->callCompletedWithResult(*this, exhausted ? kBCIngestionCallResultRecoverableError
                                             : fatal   ? kBCIngestionCallResultFatalError
                                                       : kBCIngestionCallResultSuccess);
}

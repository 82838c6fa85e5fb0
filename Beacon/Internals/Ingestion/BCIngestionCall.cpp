#include "Beacon/Internals/Ingestion/BCIngestionCall.h"

#include "Beacon/Internals/Network/BCHttpUtil.h"
#include "Beacon/Internals/Util/BCLogger.h"

void BCIngestionCall::startRetryTimerWithStatusCode(std::int64_t statusCode) {
  // The timer holds the call weakly: a call the ingestion has dropped is never sent again.
  std::weak_ptr<BCIngestionCall> weak = weak_from_this();
  retry_.start(statusCode, std::nullopt, weak, [weak] {
    auto call = weak.lock();
    if (!call) return;
    if (auto delegate = call->delegate.lock()) delegate->sendCallAsync(call);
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
      BCLogInfo(kBCLogTag,
                std::string("Ingestion call failed with error: ") +
                    (noInternet ? "Internet connection is down." : "Could not establish secure connection."));
      return;
    }
    status = 0;
  }
  if (BCHttpUtil::isRecoverableError(status) && !hasReachedMaxRetries()) {
    startRetryTimerWithStatusCode(status);
    return;
  }
  std::optional<platform::Error> finalError = error;
  // The service accepted the batch with any 2xx.
  if (!finalError && !BCHttpUtil::isSuccessStatusCode(status)) {
    platform::ValueDictionary info;
    info[kBCConnectionHttpCodeErrorKey] = platform::Value(status);
    finalError = platform::Error(kBCErrorDomain, kBCConnectionHttpErrorCode, "An HTTP error occured.", std::move(info));
  }
  bool exhausted = BCHttpUtil::isRecoverableError(status) && hasReachedMaxRetries();
  bool fatal = finalError && !exhausted && finalError->code != platform::url_error::kCancelled;
  if (completionHandler) completionHandler(callId, response, responseData, finalError);
  if (delegate)
    delegate->callCompletedWithResult(*this, exhausted ? kBCIngestionCallResultRecoverableError
                                             : fatal   ? kBCIngestionCallResultFatalError
                                                       : kBCIngestionCallResultSuccess);
}

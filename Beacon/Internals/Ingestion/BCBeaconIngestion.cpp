/*
 * Builds requests for the log endpoint. Each container is sent as one POST of its serialized log,
 * carrying the base class's Install-ID and JSON content-type headers, the app secret and, when
 * given, a bearer token. createRequest builds nothing while no secret is set, and isReadyToSend
 * reports that same condition. The secret is read and written under its own mutex, apart from the
 * base class's lock.
 */
#include "Beacon/Internals/Ingestion/BCBeaconIngestion.h"

#include "Beacon/Internals/Network/BCHttpUtil.h"
#include "Beacon/Internals/Util/BCLogger.h"

// Allows at most 4 connections per host; the base constructor appends the api-version query.
BCBeaconIngestion::BCBeaconIngestion(const std::string& baseUrl, const std::string& installId,
                                     std::shared_ptr<BC_Reachability> reachability,
                                     std::vector<Interval> retryIntervals)
    : BCHttpIngestion(baseUrl, "/logs", {{"Content-Type", "application/json"}, {"Install-ID", installId}},
                      {{"api-version", "1.0.0"}}, std::move(reachability), std::move(retryIntervals), 4) {}

std::optional<std::string> BCBeaconIngestion::appSecret() {
  std::lock_guard<std::mutex> lock(secretMutex_);
  return appSecret_;
}

void BCBeaconIngestion::setAppSecret(std::optional<std::string> secret) {
  std::lock_guard<std::mutex> lock(secretMutex_);
  appSecret_ = std::move(secret);
}

bool BCBeaconIngestion::isReadyToSend() { return appSecret().has_value(); }

// Goes through sendBatch, so an invalid container fails at once and the batch id serves as the
// call id.
void BCBeaconIngestion::sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>& authToken,
                                  BCSendAsyncCompletionHandler handler) {
  sendBatch(data, authToken, std::move(handler));
}

std::optional<platform::UrlRequest> BCBeaconIngestion::createRequest(const BCLogContainerPtr& data,
                                                                     const std::optional<std::string>& eTag,
                                                                     const std::optional<std::string>& authToken) {
  (void)eTag;
  // Read once, so the check and the header use the same value even if setAppSecret runs at the
  // same time.
  auto secret = appSecret();
  if (!secret) {
    BCLogError(kBCLogTag, "Beacon ingestion is used without app secret.");
    return std::nullopt;
  }
  platform::UrlRequest request;
  request.url = sendURL();
  request.method = "POST";
  request.headers = httpHeaders_;
  request.headers.emplace_back("App-Secret", *secret);
  // An empty token adds no Authorization header.
  if (authToken && !authToken->empty()) request.headers.emplace_back("Authorization", "Bearer " + *authToken);
  // A log that fails to serialize leaves the body empty.
  if (data) request.body = data->serializeLog().value_or("");
  compressBodyIfLarge(request);
  logRequest(request);
  return request;
}

std::string BCBeaconIngestion::obfuscateHeaderValue(const std::string& value, const std::string& key) {
  if (key == "Authorization") return BCHttpUtil::hideAuthToken(value);
  if (key == "App-Secret") return BCHttpUtil::hideSecret(value);
  return value;
}

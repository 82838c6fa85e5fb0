/*
 * Declares the log-endpoint ingestion on top of BCHttpIngestion, adding an app secret that must be
 * set before any request can be built. It overrides the request builder and the header masking,
 * and its using-declaration keeps the base class's other sendAsync overloads visible.
 */
#pragma once
// BCBeaconIngestion: posts one log container per request to the service's log endpoint
// ("/logs?api-version=1.0.0") as a JSON document, authenticated by the application secret.

#include <optional>
#include <string>

#include "Beacon/Internals/Ingestion/BCHttpIngestion.h"

class BCBeaconIngestion : public BCHttpIngestion {
 public:
  BCBeaconIngestion(
      const std::string& baseUrl, const std::string& installId,
      std::shared_ptr<BC_Reachability> reachability = BC_Reachability::reachabilityForInternetConnection(),
      std::vector<Interval> retryIntervals = defaultRetryIntervals());

  std::optional<std::string> appSecret();
  void setAppSecret(std::optional<std::string> secret);
  bool isReadyToSend() override;

  using BCHttpIngestion::sendAsync;
  void sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>& authToken,
                 BCSendAsyncCompletionHandler handler) override;
  std::optional<platform::UrlRequest> createRequest(const BCLogContainerPtr& data,
                                                    const std::optional<std::string>& eTag,
                                                    const std::optional<std::string>& authToken) override;
  std::string obfuscateHeaderValue(const std::string& value, const std::string& key) override;

 private:
  // Guards only appSecret_, so reading the secret never waits on the ingestion's own lock.
  std::mutex secretMutex_;
  std::optional<std::string> appSecret_;
};

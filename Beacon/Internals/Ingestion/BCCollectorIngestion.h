#pragma once
// BCCollectorIngestion: posts common-schema logs to the collector endpoint
// ("/Collector/1.0"), one compact JSON log per line, authenticated by the logs' own
// transmission target tokens.

#include <functional>
#include <optional>
#include <string>

#include "Beacon/Internals/Ingestion/BCHttpIngestion.h"

class BCCollectorIngestion : public BCHttpIngestion {
 public:
  // The ticket of a ticket key; the shared ticket cache when none is given.
  using TicketLookup = std::function<std::optional<std::string>(const std::string& key)>;

  explicit BCCollectorIngestion(
      const std::string& baseUrl,
      std::shared_ptr<BC_Reachability> reachability = BC_Reachability::reachabilityForInternetConnection(),
      std::vector<Interval> retryIntervals = defaultRetryIntervals(), TicketLookup tickets = nullptr);

  using BCHttpIngestion::sendAsync;
  void sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>& authToken,
                 BCSendAsyncCompletionHandler handler) override;
  std::optional<platform::UrlRequest> createRequest(const BCLogContainerPtr& data,
                                                    const std::optional<std::string>& eTag,
                                                    const std::optional<std::string>& authToken) override;
  std::string obfuscateHeaderValue(const std::string& value, const std::string& key) override;

  static std::string obfuscateTargetTokens(const std::string& tokens);
  // Every ticket value is logged as "***", whatever its form.
  static std::string obfuscateTickets(const std::string& tickets);

 private:
  TicketLookup tickets_;
};

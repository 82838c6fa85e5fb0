#pragma once
// BCAnalyticsAuthenticationProvider: obtains authentication tokens from the host's delegate and
// keeps the current one as a ticket ("p:<token>" or "d:<token>") in the ticket cache under the
// SHA-256 of its ticket key, asking again when the token expires within 10 minutes.
//
// Each request has an identity; a reply is taken only for the request in flight, so a late reply
// to an earlier request never overwrites a newer ticket. The delegate is always called with no
// provider lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/data/value.h"

class BCAnalyticsAuthenticationProvider;

// The delegate calls it once, on any thread, with the token and its expiry (either may be none).
using BCAcquireTokenCompletionBlock =
    std::function<void(const std::optional<std::string>& token, const std::optional<platform::Date>& expiryDate)>;

class BCAnalyticsAuthenticationProviderDelegate {
 public:
  virtual ~BCAnalyticsAuthenticationProviderDelegate() = default;
  virtual void authenticationProviderAcquireToken(BCAnalyticsAuthenticationProvider& provider,
                                                  BCAcquireTokenCompletionBlock completion) = 0;
};

enum BCAnalyticsAuthenticationType : std::uint64_t {
  BCAnalyticsAuthenticationTypeMsaCompact = 0,   // ticket prefix "p"
  BCAnalyticsAuthenticationTypeMsaDelegate = 1,  // ticket prefix "d"
};

class BCAnalyticsAuthenticationProvider : public std::enable_shared_from_this<BCAnalyticsAuthenticationProvider> {
 public:
  // A token is renewed when it expires within this many seconds.
  static constexpr std::int64_t kRefreshThresholdSeconds = 600;

  BCAnalyticsAuthenticationProvider(std::uint64_t type, std::optional<std::string> ticketKey,
                                    std::weak_ptr<BCAnalyticsAuthenticationProviderDelegate> delegate);

  // Asks the delegate for a token unless a request is in flight.
  void acquireTokenAsync();
  // The reply to request `requestId`; ignored unless that request is the one in flight.
  void handleTokenUpdate(const std::optional<std::string>& token, const std::optional<platform::Date>& expiryDate,
                         std::uint64_t requestId);
  // Starts a request when the token expires within kRefreshThresholdSeconds (or has expired).
  void checkTokenExpiry();

  std::uint64_t type() const { return type_; }
  const std::optional<std::string>& ticketKey() const { return ticketKey_; }
  const std::optional<std::string>& ticketKeyHash() const { return ticketKeyHash_; }
  std::shared_ptr<BCAnalyticsAuthenticationProviderDelegate> delegate() const { return delegate_.lock(); }
  std::optional<platform::Date> expiryDate() const;
  // The identity of the request in flight, or 0 when none is.
  std::uint64_t requestInFlight() const;

 private:
  const std::uint64_t type_;
  const std::optional<std::string> ticketKey_;
  const std::optional<std::string> ticketKeyHash_;
  const std::weak_ptr<BCAnalyticsAuthenticationProviderDelegate> delegate_;
  mutable std::recursive_mutex lock_;
  std::optional<platform::Date> expiryDate_;
  std::uint64_t requestInFlight_ = 0;
  std::uint64_t lastRequest_ = 0;
};

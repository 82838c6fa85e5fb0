/*
 * Drives the token round trip with the delegate. acquireTokenAsync numbers each request and gives
 * the delegate a callback carrying that number. handleTokenUpdate accepts only the number still in
 * flight, caches the prefixed token, and records the expiry. checkTokenExpiry starts a new request
 * once that expiry is close.
 */
#include "BeaconAnalytics/TransmissionTarget/BCAnalyticsAuthenticationProvider.h"

#include <chrono>

#include "Beacon/Internals/Model/BCTicketCache.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconAnalytics/Model/BCAnalyticsConstants.h"
#include "platform/exec/executor.h"

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;

// For example, an expiry at 1000.9 s and a current time of 400.2 s compare as 1000 <= 400 + 600,
// so the token is due.
std::int64_t wholeSeconds(std::chrono::system_clock::duration sinceEpoch) {
  return std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();  // toward zero
}
}  // namespace

BCAnalyticsAuthenticationProvider::BCAnalyticsAuthenticationProvider(
    std::uint64_t type, std::optional<std::string> ticketKey,
    std::weak_ptr<BCAnalyticsAuthenticationProviderDelegate> delegate)
    : type_(type),
      ticketKey_(std::move(ticketKey)),
      ticketKeyHash_(ticketKey_ ? std::optional<std::string>(BCUtility::sha256(*ticketKey_)) : std::nullopt),
      delegate_(std::move(delegate)) {}

std::optional<platform::Date> BCAnalyticsAuthenticationProvider::expiryDate() const {
  Lock lock(lock_);
  return expiryDate_;
}

std::uint64_t BCAnalyticsAuthenticationProvider::requestInFlight() const {
  Lock lock(lock_);
  return requestInFlight_;
}

void BCAnalyticsAuthenticationProvider::acquireTokenAsync() {
  auto receiver = delegate_.lock();
  if (!receiver) {
    BCLogError(kBCAnalyticsLogTag, "No completionhandler to acquire token has been set.");
    return;
  }
  std::uint64_t request = 0;
  {
    Lock lock(lock_);
    // Only one request runs at a time; a call made while a reply is awaited does nothing.
    if (requestInFlight_ != 0) return;
    // Ids start at 1, so 0 always means that no request is in flight.
    request = requestInFlight_ = ++lastRequest_;
  }
  // Without a shared_ptr owning the provider, weak_from_this is empty and every reply is dropped;
  // a reply arriving after the provider is gone is dropped too.
  std::weak_ptr<BCAnalyticsAuthenticationProvider> weak = weak_from_this();
  receiver->authenticationProviderAcquireToken(
      *this, [weak, request](const std::optional<std::string>& token, const std::optional<platform::Date>& expiryDate) {
        if (auto provider = weak.lock()) provider->handleTokenUpdate(token, expiryDate, request);
      });
}

void BCAnalyticsAuthenticationProvider::handleTokenUpdate(const std::optional<std::string>& token,
                                                          const std::optional<platform::Date>& expiryDate,
                                                          std::uint64_t requestId) {
  Lock lock(lock_);
  // A stale reply, or a second reply to the same request, is ignored.
  if (requestId == 0 || requestId != requestInFlight_) return;
  // Cleared before the checks, so a reply missing its token or date still ends the request and a
  // later call can start a new one.
  requestInFlight_ = 0;
  BCLogDebug(kBCAnalyticsLogTag, "Got result back from BCAcquireTokenCompletionBlock.");
  if (!token) {
    BCLogError(kBCAnalyticsLogTag, "Token must not be null");
    return;
  }
  if (!expiryDate) {
    BCLogError(kBCAnalyticsLogTag, "Date must not be null");
    return;
  }
  if (ticketKeyHash_) {
    // Any type other than MsaDelegate gets the "p" prefix.
    const char* prefix = type_ == BCAnalyticsAuthenticationTypeMsaDelegate ? "d" : "p";
    BCTicketCache::sharedInstance().setTicket(std::string(prefix) + ":" + *token, *ticketKeyHash_);
  }
  expiryDate_ = expiryDate;
}

void BCAnalyticsAuthenticationProvider::checkTokenExpiry() {
  bool due = false;
  {
    Lock lock(lock_);
    // There is nothing to check until a valid reply has set an expiry.
    if (!expiryDate_) return;
    const auto now = platform::Executor::shared().clock().now();
    due = wholeSeconds(expiryDate_->time_since_epoch()) <=
          wholeSeconds(now.time_since_epoch()) + kRefreshThresholdSeconds;
  }
  if (due) acquireTokenAsync();
}

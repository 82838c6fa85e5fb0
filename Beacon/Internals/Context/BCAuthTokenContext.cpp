/*
 * Keeps the history of authentication tokens in memory, loaded lazily from the user defaults
 * (archived, then encrypted) and rewritten whole on every change. setAuthToken builds a new
 * history from a copy, saves it through setAuthTokenHistory, and only then tells the delegates,
 * outside the lock, from a copied list. Every reader (authToken, accountId, the validity windows,
 * removal, the refresh check) goes through authTokenHistory, so the first call of any of them
 * loads storage. One recursive mutex guards the history, the delegates and the reset flag; it is
 * recursive because setAuthToken calls the other locking methods while it holds it.
 */
#include "Beacon/Internals/Context/BCAuthTokenContext.h"

#include <algorithm>

#include "Beacon/Internals/Context/BCHistoryStorage.h"
#include "Beacon/Internals/Context/BCSharedInstance.h"
#include "Beacon/Internals/Util/BCEncrypter.h"
#include "platform/text/utf16.h"

namespace {

constexpr const char* kHistoryKey = "BCBeaconAuthTokenHistory";

}  // namespace

std::shared_ptr<BCAuthTokenContext> BCAuthTokenContext::sharedInstance() {
  return BCSharedInstance<BCAuthTokenContext>::get();
}

void BCAuthTokenContext::resetSharedInstance() { BCSharedInstance<BCAuthTokenContext>::reset(); }

BCAuthTokenContext::BCAuthTokenContext() : encrypter_(std::make_unique<BCEncrypter>()) {}

BCAuthTokenContext::~BCAuthTokenContext() = default;

BCAuthTokenContext::History BCAuthTokenContext::authTokenHistory() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Once set, even to an empty history after a failed load, the cache is never read from storage
  // again; only setAuthTokenHistory replaces it.
  if (authTokenHistoryArray_) return *authTokenHistoryArray_;
  BCModelClasses::registerAll();
  std::optional<History> loaded;
  auto stored = BCUserDefaults::shared().objectForKey(kHistoryKey);
  // A stored value that is not bytes, or that fails to decrypt or unarchive, falls through to the
  // warning and an empty history.
  if (const auto* bytes = stored ? stored->asBytes() : nullptr) {
    if (auto archive = encrypter_->decryptData(*bytes)) {
      auto records = platform::KeyedUnarchiver::unarchiveArray<BCAuthTokenInfo>(*archive);
      if (records) loaded = History(records->begin(), records->end());
    }
  }
  if (loaded) {
    BCLogDebug(kBCLogTag, "Retrieved history state.");
  } else {
    BCLogWarning(kBCLogTag, "Failed to retrieve history state or none was found.");
    loaded = History();
  }
  authTokenHistoryArray_ = std::move(loaded);
  return *authTokenHistoryArray_;
}

bool BCAuthTokenContext::setAuthTokenHistory(const History& history) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::optional<platform::Bytes> encrypted;
  // An empty history leaves `encrypted` unset, so it returns false and neither memory nor storage
  // changes.
  if (!history.empty()) {
    std::vector<std::shared_ptr<BCAuthTokenInfo>> records;
    for (const auto& record : history) records.push_back(std::const_pointer_cast<BCAuthTokenInfo>(record));
    if (auto archive = platform::KeyedArchiver::archiveArray(records)) encrypted = encrypter_->encryptData(*archive);
  }
  if (!encrypted) {
    BCLogWarning(kBCLogTag, "Failed to save new history state.");
    return false;
  }
  authTokenHistoryArray_ = history;
  BCUserDefaults::shared().setObject(platform::Value(std::move(*encrypted)), kHistoryKey);
  BCLogDebug(kBCLogTag, "Saved new history state.");
  return true;
}

void BCAuthTokenContext::setAuthToken(std::optional<std::string> authToken, std::optional<std::string> accountId,
                                      std::optional<platform::Date> expiresOn) {
  std::vector<std::shared_ptr<BCAuthTokenContextDelegate>> delegates;
  bool newUser = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Clearing the token also clears the account and expiry, so any record it adds is all empty.
    if (!authToken) {
      accountId.reset();
      expiresOn.reset();
    }
    History history = authTokenHistory();
    auto last = history.empty() ? nullptr : history.back();
    // The same token as the newest record changes nothing, even with another account or expiry;
    // clearing when the newest token is already missing also returns here. With an empty history
    // `last` is null and nothing returns.
    if (last && last->authToken() == authToken) return;

    // Clearing a token whose record had an account counts as a new user, since the account was
    // reset to none above.
    newUser = !last || last->accountId() != accountId;
    auto now = BCNow();
    auto start = now;
    // Example: the last token expired at 10:00 and a new one comes at 10:30. For the same account
    // its record starts at 10:00. For another account a gap record covers 10:00–10:30, and the new
    // record starts at 10:30.
    if (last && last->expiresOn() && now > *last->expiresOn()) {
      // The old token ran out before this one came: a new user gets an anonymous gap record,
      // the same user's new token counts from the old expiry.
      if (authToken && newUser)
        history.push_back(std::make_shared<BCAuthTokenInfo>(std::nullopt, std::nullopt, *last->expiresOn(), now));
      else
        start = *last->expiresOn();
    }
    // Clearing the token on an empty history adds nothing, and the empty history counts as in
    // force below.
    if (authToken || !history.empty())
      history.push_back(std::make_shared<BCAuthTokenInfo>(authToken, accountId, start, expiresOn));
    // The gap record can make two records go in at once. Erasing keeps the newest kMaxHistory:
    // with 7 records, the first 2 go.
    if (history.size() > kMaxHistory) {
      history.erase(history.begin(), history.end() - kMaxHistory);
      BCLogDebug(kBCLogTag, "Size of the token history is exceeded. The oldest token has been removed.");
    }
    // A change is told only once it is in force: stored, or nothing to store (no token at all).
    bool inForce = setAuthTokenHistory(history) || history.empty();
    if (!inForce) return;
    delegates = delegates_;
  }
  // The copied list lets a delegate call back in or add and remove delegates without disturbing
  // this loop.
  for (const auto& delegate : delegates) {
    delegate->authTokenContextDidUpdateAuthToken(*this, authToken);
    if (newUser) {
      std::optional<std::string> told = accountId;
      // Only the value told is cut to kMaxAccountIdLength UTF-16 units; the stored record keeps
      // the whole account id.
      if (told && platform::utf16Length(*told) > kMaxAccountIdLength)
        told = platform::utf16Prefix(*told, kMaxAccountIdLength);
      delegate->authTokenContextDidUpdateAccountId(*this, told);
    }
  }
}

std::optional<std::string> BCAuthTokenContext::authToken() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto history = authTokenHistory();
  return history.empty() ? std::nullopt : history.back()->authToken();
}

std::optional<std::string> BCAuthTokenContext::accountId() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto history = authTokenHistory();
  return history.empty() ? std::nullopt : history.back()->accountId();
}

std::vector<BCAuthTokenValidityInfo> BCAuthTokenContext::authTokenValidityArray() {
  History history;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The history is copied under the lock; the windows are built outside it.
    history = authTokenHistory();
  }
  std::vector<BCAuthTokenValidityInfo> windows;
  if (history.empty()) {
    windows.emplace_back(std::nullopt, std::nullopt, std::nullopt);
    return windows;
  }
  // A window ends at the next record's start when there is one, else at its own expiry. Example: A
  // starts 9:00 and expires 12:00, and B starts 10:00, so A's window is 9:00–10:00.
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto& record = *history[i];
    auto end = record.expiresOn();
    if (i + 1 < history.size() && history[i + 1]->startTime()) end = history[i + 1]->startTime();
    windows.emplace_back(record.authToken(), record.startTime(), end);
  }
  return windows;
}

void BCAuthTokenContext::removeAuthToken(const std::optional<std::string>& authToken) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  History history = authTokenHistory();
  // The newest record is the current token and is never removed, so at least two are needed.
  if (history.size() < 2) {
    BCLogDebug(kBCLogTag, "Couldn't remove token from history; token history is empty or contains only current one.");
    return;
  }
  const auto& oldest = history.front();
  // Only the oldest record can go, and a missing token never matches.
  if (authToken && oldest->authToken() && *oldest->authToken() == *authToken) {
    history.erase(history.begin());
    // When saving fails, the record stays in memory too, since setAuthTokenHistory changes nothing
    // then.
    if (setAuthTokenHistory(history)) BCLogDebug(kBCLogTag, "The token has been removed from the history.");
    return;
  }
  BCLogDebug(kBCLogTag, "Couldn't remove token from history; the token isn't oldest or is already removed.");
}

void BCAuthTokenContext::checkIfTokenNeedsToBeRefreshed(const BCAuthTokenValidityInfo& window) {
  std::vector<std::shared_ptr<BCAuthTokenContextDelegate>> delegates;
  std::optional<std::string> accountId;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto history = authTokenHistory();
    if (history.empty()) return;
    const auto& newest = history.back();
    // Two missing tokens do not count as the same token here.
    if (!newest->authToken() || !window.authToken() || *newest->authToken() != *window.authToken()) return;
    if (!window.expiresSoon()) return;
    delegates = delegates_;
    // The account is read under the lock. The delegates are called after it is released, and the
    // log line repeats once per delegate.
    accountId = newest->accountId();
  }
  for (const auto& delegate : delegates) {
    BCLogInfo(kBCLogTag, "The token needs to be refreshed.");
    delegate->authTokenContextRefreshAuthTokenForAccountId(*this, accountId);
  }
}

void BCAuthTokenContext::finishInitialize() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The flag is cleared under the lock before the reset, so the reset runs at most once.
    // preventResetAuthTokenAfterStart clears the same flag, which turns this into a no-op.
    if (!resetAuthTokenRequired_) return;
    resetAuthTokenRequired_ = false;
  }
  setAuthToken(std::nullopt, std::nullopt, std::nullopt);
}

void BCAuthTokenContext::preventResetAuthTokenAfterStart() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  resetAuthTokenRequired_ = false;
}

void BCAuthTokenContext::addDelegate(const std::shared_ptr<BCAuthTokenContextDelegate>& delegate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Delegates are compared by pointer; adding one twice keeps a single entry.
  if (std::find(delegates_.begin(), delegates_.end(), delegate) == delegates_.end()) delegates_.push_back(delegate);
}

void BCAuthTokenContext::removeDelegate(const std::shared_ptr<BCAuthTokenContextDelegate>& delegate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::erase(delegates_, delegate);
}

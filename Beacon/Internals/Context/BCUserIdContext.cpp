/*
 * Keeps the user-id history behind BCUserIdContext and tells its delegates about changes. The
 * constructor loads the stored records, appends a record for this launch with no id stamped now,
 * and stores the array at once. setUserId rewrites that last record and stores again. Lookups walk
 * from the newest record while holding the recursive mutex. The static checks apply the length and
 * prefix rules without touching any instance.
 */
#include "Beacon/Internals/Context/BCUserIdContext.h"

#include <algorithm>

#include "Beacon/Internals/Context/BCHistoryStorage.h"
#include "Beacon/Internals/Context/BCSharedInstance.h"
#include "Beacon/Internals/Model/BCUserIdPrefix.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/text/utf16.h"

namespace {

constexpr const char* kUserIdHistoryKey = "UserIdHistory";

}  // namespace

std::shared_ptr<BCUserIdContext> BCUserIdContext::sharedInstance() { return BCSharedInstance<BCUserIdContext>::get(); }

void BCUserIdContext::resetSharedInstance() { BCSharedInstance<BCUserIdContext>::reset(); }

BCUserIdContext::BCUserIdContext() {
  if (auto stored = BCHistoryStorage::load<BCUserIdHistoryInfo>(kUserIdHistoryKey)) userIdHistory_ = std::move(*stored);
  BCLogDebug(kBCLogTag, std::to_string(userIdHistory_.size()) + " userId(s) in the history.");
  currentUserIdInfo_ = std::make_shared<BCUserIdHistoryInfo>(BCNow(), std::nullopt);
  userIdHistory_.push_back(currentUserIdInfo_);
  // Storing here means the stored array holds this launch's record, with no id, even if no id is
  // ever set.
  store();
}

std::optional<std::string> BCUserIdContext::userId() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return currentUserIdInfo_->userId();
}

void BCUserIdContext::setUserId(std::optional<std::string> userId) {
  std::vector<std::shared_ptr<BCUserIdContextDelegate>> delegates;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Returning before the stamp changes keeps the record's time at the first call with this id.
    // For example, setting "a" twice leaves one record stamped at the first call, nothing is
    // stored, and no delegate is told.
    if (currentUserIdInfo_->userId() == userId) return;
    currentUserIdInfo_->setTimestamp(BCNow());
    currentUserIdInfo_->setUserId(userId);
    // While the history is not empty, its last element is always this launch's record. Popping and
    // pushing it keeps exactly one copy, and it brings the record back after a clear.
    if (!userIdHistory_.empty()) userIdHistory_.pop_back();
    userIdHistory_.push_back(currentUserIdInfo_);
    store();
    BCLogVerbose(kBCLogTag, "Stored new userId:" + userId.value_or("(null)") +
                                " and timestamp: " + BCUtility::dateToISO8601(*currentUserIdInfo_->timestamp()) + ".");
    // Strong references are collected under the lock and called after it is released, so a
    // delegate can add or remove delegates without changing the list being walked. Delegates that
    // are already gone are skipped.
    for (const auto& weak : delegates_)
      if (auto delegate = weak.lock()) delegates.push_back(std::move(delegate));
  }
  // Each delegate receives the id passed in here. This can differ from userId() if another thread
  // has changed the id since the lock was released.
  for (const auto& delegate : delegates) delegate->userIdContextDidUpdateUserId(*this, userId);
}

std::optional<std::string> BCUserIdContext::userIdAt(platform::Date date) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto it = userIdHistory_.rbegin(); it != userIdHistory_.rend(); ++it)
    if ((*it)->timestamp() && *(*it)->timestamp() < date) return (*it)->userId();
  return std::nullopt;
}

std::optional<std::string> BCUserIdContext::userIdOfEarlierLaunchAt(platform::Date date) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto it = userIdHistory_.rbegin(); it != userIdHistory_.rend(); ++it)
    if (*it != currentUserIdInfo_ && (*it)->timestamp() && *(*it)->timestamp() < date) return (*it)->userId();
  return std::nullopt;
}

void BCUserIdContext::clearUserIdHistory() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  userIdHistory_.clear();
  userIdHistory_.push_back(currentUserIdInfo_);
  store();
  BCLogVerbose(kBCLogTag, "Cleared old userIds while keeping current userId.");
}

void BCUserIdContext::addDelegate(const std::shared_ptr<BCUserIdContextDelegate>& delegate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Expired entries are pruned first so the list does not grow with delegates that are gone. The
  // loop then ensures each live delegate appears only once.
  std::erase_if(delegates_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : delegates_)
    if (weak.lock() == delegate) return;
  delegates_.push_back(delegate);
}

void BCUserIdContext::removeDelegate(const std::shared_ptr<BCUserIdContextDelegate>& delegate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::erase_if(delegates_, [&](const auto& weak) {
    auto strong = weak.lock();
    // Delegates that have already gone are removed as well, whichever delegate is passed in.
    return !strong || strong == delegate;
  });
}

std::vector<BCUserIdHistoryInfo> BCUserIdContext::userIdHistory() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<BCUserIdHistoryInfo> copy;
  for (const auto& record : userIdHistory_) copy.push_back(*record);
  return copy;
}

void BCUserIdContext::store() { BCHistoryStorage::store(kUserIdHistoryKey, userIdHistory_); }

bool BCUserIdContext::isUserIdValidForBeacon(const std::optional<std::string>& userId) {
  // The limit counts UTF-16 code units, not bytes. An id of 200 "é" characters is 400 bytes in
  // UTF-8 but counts as 200, so it passes.
  if (userId && platform::utf16Length(*userId) > kMaxUserIdLength) {
    BCLogError(kBCLogTag, "userId is limited to " + std::to_string(kMaxUserIdLength) + " characters.");
    return false;
  }
  return true;
}

bool BCUserIdContext::isUserIdValidForCollector(const std::optional<std::string>& userId) {
  if (!userId) return true;
  if (userId->empty()) {
    BCLogError(kBCLogTag, "userId must not be empty.");
    return false;
  }
  // Only the text before the first colon is the prefix. For "x:a:b" the prefix is "x", and the
  // part after it may contain more colons.
  auto colon = userId->find(':');
  if (colon == std::string::npos) return true;
  std::string prefix = userId->substr(0, colon);
  if (prefix != kBCCommonSchemaUserIdPrefix) {
    BCLogError(kBCLogTag, std::string("userId prefix must be '") + kBCCommonSchemaUserIdPrefix + "', '" + prefix +
                              "' is not supported.");
    return false;
  }
  // A valid prefix with nothing after it, such as "x:", is rejected as an empty id.
  if (colon == userId->size() - 1) {
    BCLogError(kBCLogTag, "userId must not be empty.");
    return false;
  }
  return true;
}

std::optional<std::string> BCUserIdContext::prefixedUserIdFromUserId(const std::optional<std::string>& userId) {
  return BCPrefixedUserId(userId);
}

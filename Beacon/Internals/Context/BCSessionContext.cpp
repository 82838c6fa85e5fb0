/*
 * Keeps the session history behind BCSessionContext. The constructor loads the stored records and
 * appends one record for this launch, stamped now and with no id. Each later change rewrites that
 * last record in place and stores the whole array again. Lookups walk the array from its newest
 * end while holding the recursive mutex, so the records are kept oldest first.
 */
#include "Beacon/Internals/Context/BCSessionContext.h"

#include "Beacon/Internals/Context/BCHistoryStorage.h"
#include "Beacon/Internals/Context/BCSharedInstance.h"
#include "Beacon/Internals/Util/BCUtility.h"

namespace {

constexpr const char* kSessionIdHistoryKey = "SessionIdHistory";

}  // namespace

std::shared_ptr<BCSessionContext> BCSessionContext::sharedInstance() {
  return BCSharedInstance<BCSessionContext>::get();
}

void BCSessionContext::resetSharedInstance() { BCSharedInstance<BCSessionContext>::reset(); }

BCSessionContext::BCSessionContext() {
  if (auto stored = BCHistoryStorage::load<BCSessionHistoryInfo>(kSessionIdHistoryKey))
    sessionHistory_ = std::move(*stored);
  BCLogDebug(kBCLogTag, std::to_string(sessionHistory_.size()) + " session(s) in the history.");
  // This launch's record; written with the first change.
  currentSessionInfo_ = std::make_shared<BCSessionHistoryInfo>(BCNow(), std::nullopt);
  sessionHistory_.push_back(currentSessionInfo_);
}

std::optional<std::string> BCSessionContext::sessionId() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return currentSessionInfo_->sessionId();
}

void BCSessionContext::setSessionId(std::optional<std::string> sessionId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // While the history is not empty, its last element is always this launch's record: the
  // constructor pushes it last, and clearing either keeps it alone or empties the array. Popping
  // it here means the push below adds it exactly once. After a clear with false, the history is
  // empty and the push restores the record.
  if (!sessionHistory_.empty()) sessionHistory_.pop_back();
  currentSessionInfo_->setSessionId(std::move(sessionId));
  // Moving the stamp to now hides this launch from earlier times. For example, if the launch
  // starts at 10:00 and the id is set at 10:05, sessionIdAt(10:03) skips this record and returns
  // an older launch's id.
  currentSessionInfo_->setTimestamp(BCNow());
  sessionHistory_.push_back(currentSessionInfo_);
  store();
  BCLogVerbose(kBCLogTag, "Stored new session with id:" + currentSessionInfo_->sessionId().value_or("(null)") +
                              " and timestamp: " + BCUtility::dateToISO8601(*currentSessionInfo_->timestamp()) + ".");
}

std::optional<std::string> BCSessionContext::sessionIdAt(platform::Date date) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The check is strictly earlier, and records with no stamp are skipped. A log stamped at exactly
  // the moment of a change therefore gets the previous session.
  for (auto it = sessionHistory_.rbegin(); it != sessionHistory_.rend(); ++it)
    if ((*it)->timestamp() && *(*it)->timestamp() < date) return (*it)->sessionId();
  return std::nullopt;
}

std::optional<std::string> BCSessionContext::sessionIdOfEarlierLaunchAt(platform::Date date) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // This launch's record is excluded by pointer, not by value, so it is skipped even if its id and
  // stamp equal those of a stored record.
  for (auto it = sessionHistory_.rbegin(); it != sessionHistory_.rend(); ++it)
    if (*it != currentSessionInfo_ && (*it)->timestamp() && *(*it)->timestamp() < date) return (*it)->sessionId();
  return std::nullopt;
}

void BCSessionContext::clearSessionHistoryAndKeepCurrentSession(bool keepCurrentSession) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sessionHistory_.clear();
  // With false, the history stays empty until setSessionId pushes this launch's record again, and
  // every lookup returns none until then.
  if (keepCurrentSession) sessionHistory_.push_back(currentSessionInfo_);
  store();
  BCLogVerbose(kBCLogTag, "Cleared old sessions.");
}

std::vector<BCSessionHistoryInfo> BCSessionContext::sessionHistory() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<BCSessionHistoryInfo> copy;
  for (const auto& record : sessionHistory_) copy.push_back(*record);
  return copy;
}

// Archives every record, this launch's included. A failure to archive is only logged, and the
// history in memory stays as it is.
void BCSessionContext::store() { BCHistoryStorage::store(kSessionIdHistoryKey, sessionHistory_); }

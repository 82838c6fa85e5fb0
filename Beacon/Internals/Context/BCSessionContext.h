#pragma once
// Which session id was current, and since when, across launches: one record per launch, kept in
// the user defaults under "SessionIdHistory", so that a log made in an earlier launch (a crash
// report read at the next launch) gets the session that was current when it happened.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCHistoryInfo.h"

class BCSessionContext {
 public:
  static std::shared_ptr<BCSessionContext> sharedInstance();
  // Drops the shared context; the next sharedInstance() reads the stored history again (tests).
  static void resetSharedInstance();

  std::optional<std::string> sessionId() const;
  // Rewrites this launch's record with the id and the time now, and stores the history.
  void setSessionId(std::optional<std::string> sessionId);
  // The id of the newest record stamped strictly before the date; none when there is none.
  std::optional<std::string> sessionIdAt(platform::Date date) const;
  // The same among the records of earlier launches only: a crash of the run before this one, read
  // now, must not get this launch's session, however close the two times are.
  std::optional<std::string> sessionIdOfEarlierLaunchAt(platform::Date date) const;
  void clearSessionHistoryAndKeepCurrentSession(bool keepCurrentSession);

  // A copy of the history, oldest first (the records themselves are copies too).
  std::vector<BCSessionHistoryInfo> sessionHistory() const;

  BCSessionContext();

 private:
  void store();

  mutable std::recursive_mutex mutex_;
  std::shared_ptr<BCSessionHistoryInfo> currentSessionInfo_;
  std::vector<std::shared_ptr<BCSessionHistoryInfo>> sessionHistory_;
};

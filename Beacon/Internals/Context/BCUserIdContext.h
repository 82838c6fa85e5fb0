#pragma once
// Which user id was current, and since when, across launches ("UserIdHistory" in the user
// defaults), and the user-id rules of the two upload pipelines.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCHistoryInfo.h"

class BCUserIdContext;

class BCUserIdContextDelegate {
 public:
  virtual ~BCUserIdContextDelegate() = default;
  virtual void userIdContextDidUpdateUserId(BCUserIdContext& context, const std::optional<std::string>& userId) {
    (void)context;
    (void)userId;
  }
};

class BCUserIdContext {
 public:
  static constexpr std::size_t kMaxUserIdLength = 256;

  static std::shared_ptr<BCUserIdContext> sharedInstance();
  static void resetSharedInstance();

  std::optional<std::string> userId() const;
  // Records a changed id (the same id again changes nothing) and tells the delegates after.
  void setUserId(std::optional<std::string> userId);
  // The id of the newest record stamped strictly before the date; none when there is none.
  std::optional<std::string> userIdAt(platform::Date date) const;
  // The same among the records of earlier launches only (the crash of the run before this one).
  std::optional<std::string> userIdOfEarlierLaunchAt(platform::Date date) const;
  // Empties the history, keeping the current record.
  void clearUserIdHistory();

  // Delegates are held weakly.
  void addDelegate(const std::shared_ptr<BCUserIdContextDelegate>& delegate);
  void removeDelegate(const std::shared_ptr<BCUserIdContextDelegate>& delegate);

  std::vector<BCUserIdHistoryInfo> userIdHistory() const;

  // No id is valid; longer than 256 characters is not (logged).
  static bool isUserIdValidForBeacon(const std::optional<std::string>& userId);
  // No id, an id without ":" and "c:<id>" are valid; empty ids and other prefixes are not.
  static bool isUserIdValidForCollector(const std::optional<std::string>& userId);
  // "c:" + the id when it holds no ":"; otherwise unchanged.
  static std::optional<std::string> prefixedUserIdFromUserId(const std::optional<std::string>& userId);

  BCUserIdContext();

 private:
  void store();

  mutable std::recursive_mutex mutex_;
  std::shared_ptr<BCUserIdHistoryInfo> currentUserIdInfo_;
  std::vector<std::shared_ptr<BCUserIdHistoryInfo>> userIdHistory_;
  std::vector<std::weak_ptr<BCUserIdContextDelegate>> delegates_;
};

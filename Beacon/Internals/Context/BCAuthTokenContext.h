#pragma once
// The authentication token telemetry is sent under, and which token (or none) was in force over
// which span of time: at most 5 records, oldest first, archived and encrypted in the user
// defaults under "BCBeaconAuthTokenHistory". The channel units turn the history into validity
// windows and send each batch with the token of the window its logs were made in.
//
// Delegates learn of a change only once it is in force: when the new history could not be
// saved, nothing changes in memory or storage and no delegate is told.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCAuthTokenInfo.h"

class BCAuthTokenContext;
class BCEncrypter;

class BCAuthTokenContextDelegate {
 public:
  virtual ~BCAuthTokenContextDelegate() = default;
  virtual void authTokenContextDidUpdateAuthToken(BCAuthTokenContext& context,
                                                  const std::optional<std::string>& authToken) {
    (void)context;
    (void)authToken;
  }
  virtual void authTokenContextDidUpdateAccountId(BCAuthTokenContext& context,
                                                  const std::optional<std::string>& accountId) {
    (void)context;
    (void)accountId;
  }
  virtual void authTokenContextRefreshAuthTokenForAccountId(BCAuthTokenContext& context,
                                                            const std::optional<std::string>& accountId) {
    (void)context;
    (void)accountId;
  }
};

class BCAuthTokenContext {
 public:
  using History = std::vector<std::shared_ptr<const BCAuthTokenInfo>>;

  static constexpr std::size_t kMaxHistory = 5;
  static constexpr std::size_t kMaxAccountIdLength = 36;  // UTF-16 units told to delegates

  static std::shared_ptr<BCAuthTokenContext> sharedInstance();
  static void resetSharedInstance();

  BCAuthTokenContext();
  ~BCAuthTokenContext();

  void setAuthToken(std::optional<std::string> authToken, std::optional<std::string> accountId,
                    std::optional<platform::Date> expiresOn);
  // The token and account id of the newest record.
  std::optional<std::string> authToken();
  std::optional<std::string> accountId();
  // One window per record (an empty history gives one open window with no token).
  std::vector<BCAuthTokenValidityInfo> authTokenValidityArray();
  // Drops the oldest record when it holds this token and a newer record exists.
  void removeAuthToken(const std::optional<std::string>& authToken);
  // Asks the delegates to refresh the newest token when this window of it ends within 10 minutes.
  void checkIfTokenNeedsToBeRefreshed(const BCAuthTokenValidityInfo& tokenValidityInfo);

  // Resets the token to none once after the services started (unless prevented).
  void finishInitialize();
  void preventResetAuthTokenAfterStart();

  // Delegates are held strongly.
  void addDelegate(const std::shared_ptr<BCAuthTokenContextDelegate>& delegate);
  void removeDelegate(const std::shared_ptr<BCAuthTokenContextDelegate>& delegate);

  // The history in memory, loaded from storage on first use.
  History authTokenHistory();
  // Saves a non-empty history and makes it the one in memory; false (nothing changed) when the
  // history is empty or could not be archived, encrypted or stored.
  bool setAuthTokenHistory(const History& history);

 private:
  std::recursive_mutex mutex_;
  bool resetAuthTokenRequired_ = true;
  std::vector<std::shared_ptr<BCAuthTokenContextDelegate>> delegates_;
  std::unique_ptr<BCEncrypter> encrypter_;
  std::optional<History> authTokenHistoryArray_;
};

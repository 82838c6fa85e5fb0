#pragma once
// One record of the auth-token history (which token was in force from when until when), and the
// validity window the channel unit sends a batch under.

#include <optional>
#include <string>

#include "Beacon/Internals/Model/BCRecordFields.h"
#include "platform/data/archive.h"

class BCAuthTokenInfo : public platform::Archivable {
 public:
  BCAuthTokenInfo() = default;
  BCAuthTokenInfo(std::optional<std::string> authToken, std::optional<std::string> accountId,
                  std::optional<platform::Date> startTime, std::optional<platform::Date> expiresOn)
      : authToken_(std::move(authToken)),
        accountId_(std::move(accountId)),
        startTime_(startTime),
        expiresOn_(expiresOn) {}

  const std::optional<std::string>& authToken() const { return authToken_; }
  const std::optional<std::string>& accountId() const { return accountId_; }
  const std::optional<platform::Date>& startTime() const { return startTime_; }
  const std::optional<platform::Date>& expiresOn() const { return expiresOn_; }

  std::string className() const override { return "BCAuthTokenInfo"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCAuthTokenInfo> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

 private:
  std::optional<std::string> authToken_;
  std::optional<std::string> accountId_;
  std::optional<platform::Date> startTime_;
  std::optional<platform::Date> expiresOn_;
};

class BCAuthTokenValidityInfo {
 public:
  BCAuthTokenValidityInfo(std::optional<std::string> authToken, std::optional<platform::Date> startTime,
                          std::optional<platform::Date> endTime)
      : authToken_(std::move(authToken)), startTime_(startTime), endTime_(endTime) {}

  const std::optional<std::string>& authToken() const { return authToken_; }
  const std::optional<platform::Date>& startTime() const { return startTime_; }
  const std::optional<platform::Date>& endTime() const { return endTime_; }

  // Whether the window ends within the next 10 minutes (by the executor's clock); never for an
  // open window.
  bool expiresSoon() const;

 private:
  std::optional<std::string> authToken_;
  std::optional<platform::Date> startTime_;
  std::optional<platform::Date> endTime_;
};

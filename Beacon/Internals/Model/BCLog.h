#pragma once
// BCLog: what every telemetry log answers. BCAbstractLog (BCAbstractLog.h) is the base class of
// every log of the system; use it for anything concrete.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCSerializableObject.h"
#include "platform/data/value.h"

class BCDevice;
class BCCommonSchemaLog;
class BCLogWithProperties;

class BCLog : public BCSerializableObject, public BCModel {
 public:
  // Adds a transmission target token (thread-safe); a token already present changes nothing.
  virtual void addTransmissionTargetToken(const std::string& token) = 0;
  // A snapshot of the tokens (empty when none); later additions do not change it.
  virtual std::set<std::string> transmissionTargetTokens() const = 0;

  virtual std::optional<std::string> type() const = 0;
  virtual void setType(std::optional<std::string> type) = 0;
  virtual std::optional<platform::Date> timestamp() const = 0;
  virtual void setTimestamp(std::optional<platform::Date> timestamp) = 0;
  virtual std::optional<std::string> sid() const = 0;
  virtual void setSid(std::optional<std::string> sid) = 0;
  virtual std::optional<std::string> distributionGroupId() const = 0;
  virtual void setDistributionGroupId(std::optional<std::string> distributionGroupId) = 0;
  virtual std::optional<std::string> userId() const = 0;
  virtual void setUserId(std::optional<std::string> userId) = 0;
  virtual std::shared_ptr<BCDevice> device() const = 0;
  virtual void setDevice(std::shared_ptr<BCDevice> device) = 0;
  // The transmission target that produced the log; in memory only, compared by identity.
  virtual std::shared_ptr<void> tag() const = 0;
  virtual void setTag(std::shared_ptr<void> tag) = 0;

  // Field-by-field equality (transmission target tokens take no part).
  virtual bool isEqual(const BCLog& other) const = 0;

  // The log as one of the kinds every enqueue asks about, or none: one virtual call where a
  // dynamic_cast would search the class graph on each log a caller tracks.
  virtual BCCommonSchemaLog* asCommonSchemaLog() { return nullptr; }
  const BCCommonSchemaLog* asCommonSchemaLog() const { return const_cast<BCLog*>(this)->asCommonSchemaLog(); }
  virtual const BCLogWithProperties* asLogWithProperties() const { return nullptr; }
};

// Converts a log into common-schema logs, one per transmission target token.
class BCLogConversion {
 public:
  virtual ~BCLogConversion() = default;
  // One common-schema log per token; none when the log has no token (or no conversion succeeds).
  virtual std::optional<std::vector<std::shared_ptr<BCCommonSchemaLog>>> toCommonSchemaLogsWithFlags(
      std::uint64_t flags) const = 0;
};

// Marks a log class whose logs must not receive the current session id when logs are prepared.
class BCNoAutoAssignSessionIdLog {
 public:
  virtual ~BCNoAutoAssignSessionIdLog() = default;
};

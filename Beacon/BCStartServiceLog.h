#pragma once
// The log by which the telemetry start reports which services were started: type
// "startService" and the list of service names under "services". No session id is stamped on it.

#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCAbstractLog.h"

class BCStartServiceLog : public BCAbstractLog, public BCNoAutoAssignSessionIdLog {
 public:
  static constexpr const char* kType = "startService";
  BCStartServiceLog() { setType(kType); }

  const std::optional<std::vector<std::string>>& services() const { return services_; }
  void setServices(std::optional<std::vector<std::string>> services) { services_ = std::move(services); }

  BCJSONObject serializeToDictionary() const override;
  bool isEqual(const BCLog& other) const override;

  std::string className() const override { return "BCStartServiceLog"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCStartServiceLog> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

  // Lets stored start-service logs be read back (once per process; safe from any thread).
  static void registerClass();

 private:
  std::optional<std::vector<std::string>> services_;
};

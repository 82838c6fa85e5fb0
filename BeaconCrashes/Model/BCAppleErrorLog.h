#pragma once
// The crash log: BCAbstractErrorLog (which process failed, on which thread, when it was launched)
// and its one concrete class BCAppleErrorLog (log type "appleError": the signal, the uncaught
// exception, every thread's stack, the binaries and the crashed thread's registers). Built by
// BCErrorLogFormatter from the previous run's crash report.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCLogWithProperties.h"
#include "Beacon/Internals/Model/BCRecordFields.h"
#include "BeaconCrashes/Model/BCErrorRecords.h"

class BCAbstractErrorLog : public BCLogWithProperties {
 public:
  std::optional<std::string> errorId;
  std::optional<std::uint64_t> processId;
  std::optional<std::string> processName;
  std::optional<std::uint64_t> parentProcessId;
  std::optional<std::string> parentProcessName;
  std::optional<std::int64_t> errorThreadId;
  std::optional<std::string> errorThreadName;
  bool fatal = false;
  std::optional<platform::Date> appLaunchTimestamp;
  std::optional<std::string> architecture;

  BCJSONObject serializeToDictionary() const override;
  // The base's rule, and id, process id and process name present.
  bool isValid() const override;
  bool isEqual(const BCLog& other) const override;
  std::string className() const override { return "BCAbstractErrorLog"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCAbstractErrorLog> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

class BCAppleErrorLog : public BCAbstractErrorLog, public BCNoAutoAssignSessionIdLog {
 public:
  static constexpr const char* kType = "appleError";
  BCAppleErrorLog() { setType(kType); }

  std::optional<std::uint64_t> primaryArchitectureId;
  std::optional<std::uint64_t> architectureVariantId;
  std::optional<std::string> applicationPath;
  std::optional<std::string> osExceptionType;
  std::optional<std::string> osExceptionCode;
  std::optional<std::string> osExceptionAddress;
  std::optional<std::string> exceptionType;
  std::optional<std::string> exceptionReason;
  std::optional<std::string> selectorRegisterValue;
  std::optional<std::vector<BCThreadPtr>> threads;
  std::optional<std::vector<BCBinaryPtr>> binaries;
  std::optional<std::map<std::string, std::string>> registers;
  BCExceptionPtr exception;

  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override;
  bool isEqual(const BCLog& other) const override;
  std::string className() const override { return "BCAppleErrorLog"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCAppleErrorLog> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};
using BCAppleErrorLogPtr = std::shared_ptr<BCAppleErrorLog>;

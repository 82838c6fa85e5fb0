#pragma once
// An error the application caught and handed to the crash service (log type "handledError"),
// described by an exception model.

#include "Beacon/Internals/Model/BCLogWithProperties.h"
#include "Beacon/Internals/Model/BCRecordFields.h"
#include "BeaconCrashes/Model/BCErrorRecords.h"

class BCHandledErrorLog : public BCLogWithProperties {
 public:
  static constexpr const char* kType = "handledError";
  BCHandledErrorLog() { setType(kType); }

  std::optional<std::string> errorId;
  BCExceptionPtr exception;

  BCJSONObject serializeToDictionary() const override;
  // The base's rule, and an id and an exception present (the exception's own rule is not asked).
  bool isValid() const override;
  bool isEqual(const BCLog& other) const override;
  std::string className() const override { return "BCHandledErrorLog"; }
  bool hasOwnId() const override { return true; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCHandledErrorLog> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

#pragma once
// The record in which a wrapper SDK saves its exception model and its own opaque exception data
// at crash time; matched to the crash report at the next launch by process id.

#include <cstdint>
#include <optional>

#include "Beacon/Internals/Model/BCRecordFields.h"
#include "BeaconCrashes/Model/BCErrorRecords.h"

class BCWrapperException : public BCSerializableObject {
 public:
  BCExceptionPtr modelException;
  std::optional<platform::Bytes> exceptionData;
  std::optional<std::int64_t> processId;

  BCJSONObject serializeToDictionary() const override;
  std::string className() const override { return "BCWrapperException"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCWrapperException> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};
using BCWrapperExceptionPtr = std::shared_ptr<BCWrapperException>;

namespace BCCrashesModelClasses {
// Registers every record class of the crash service (and the telemetry's own) with the archive
// registry; safe to call any number of times from any thread.
void registerAll();
}  // namespace BCCrashesModelClasses

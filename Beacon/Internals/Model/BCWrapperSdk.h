#pragma once
// A wrapper library sitting on top of the telemetry library (a binding, a live-update layer):
// the base of the device record, whose six wrapper fields it provides.

#include <optional>
#include <string>

#include "Beacon/Internals/Model/BCProperty.h"
#include "Beacon/Internals/Model/BCRecordFields.h"
#include "Beacon/Internals/Model/BCSerializableObject.h"

class BCWrapperSdk : public BCSerializableObject, public BCModel {
 public:
  BCWrapperSdk() = default;
  BCWrapperSdk(std::optional<std::string> wrapperSdkVersion, std::optional<std::string> wrapperSdkName,
               std::optional<std::string> wrapperRuntimeVersion, std::optional<std::string> liveUpdateReleaseLabel,
               std::optional<std::string> liveUpdateDeploymentKey, std::optional<std::string> liveUpdatePackageHash);

  BC_PROPERTY(std::optional<std::string>, wrapperSdkVersion, setWrapperSdkVersion);
  BC_PROPERTY(std::optional<std::string>, wrapperSdkName, setWrapperSdkName);
  BC_PROPERTY(std::optional<std::string>, wrapperRuntimeVersion, setWrapperRuntimeVersion);
  BC_PROPERTY(std::optional<std::string>, liveUpdateReleaseLabel, setLiveUpdateReleaseLabel);
  BC_PROPERTY(std::optional<std::string>, liveUpdateDeploymentKey, setLiveUpdateDeploymentKey);
  BC_PROPERTY(std::optional<std::string>, liveUpdatePackageHash, setLiveUpdatePackageHash);

 public:
  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override { return true; }
  // Same class family and equal wrapper fields (absent on both sides or equal text).
  virtual bool isEqual(const BCWrapperSdk& other) const;

  std::string className() const override { return "BCWrapperSdk"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCWrapperSdk> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

inline bool operator==(const BCWrapperSdk& a, const BCWrapperSdk& b) { return a.isEqual(b); }

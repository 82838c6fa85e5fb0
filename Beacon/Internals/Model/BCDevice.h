#pragma once
// The device and application record every log carries: the machine, the operating system, the
// application and the telemetry library that produced the log.

#include <cstdint>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/BCRecordFields.h"
#include "Beacon/Internals/Model/BCWrapperSdk.h"

class BCDevice : public BCWrapperSdk {
  BC_PROPERTY(std::optional<std::string>, sdkName, setSdkName);
  BC_PROPERTY(std::optional<std::string>, sdkVersion, setSdkVersion);
  BC_PROPERTY(std::optional<std::string>, model, setModel);
  BC_PROPERTY(std::optional<std::string>, oemName, setOemName);
  BC_PROPERTY(std::optional<std::string>, osName, setOsName);
  BC_PROPERTY(std::optional<std::string>, osVersion, setOsVersion);
  BC_PROPERTY(std::optional<std::string>, osBuild, setOsBuild);
  BC_PROPERTY(std::optional<std::int64_t>, osApiLevel, setOsApiLevel);
  BC_PROPERTY(std::optional<std::string>, locale, setLocale);
  // Minutes east of UTC.
  BC_PROPERTY(std::optional<std::int64_t>, timeZoneOffset, setTimeZoneOffset);
  BC_PROPERTY(std::optional<std::string>, screenSize, setScreenSize);
  BC_PROPERTY(std::optional<std::string>, appVersion, setAppVersion);
  BC_PROPERTY(std::optional<std::string>, carrierName, setCarrierName);
  BC_PROPERTY(std::optional<std::string>, carrierCountry, setCarrierCountry);
  BC_PROPERTY(std::optional<std::string>, appBuild, setAppBuild);
  BC_PROPERTY(std::optional<std::string>, appNamespace, setAppNamespace);

 public:
  BCJSONObject serializeToDictionary() const override;
  // Valid when sdkName, sdkVersion, osName, osVersion, locale, timeZoneOffset, appVersion and
  // appBuild are all set.
  bool isValid() const override;
  bool isEqual(const BCWrapperSdk& other) const override;

  std::string className() const override { return "BCDevice"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCDevice> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

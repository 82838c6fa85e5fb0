#pragma once
// A log in the common schema (version 3.0), posted one per line to the collector. It uses only
// the timestamp, the tokens and the tag of the log base; its JSON is its own, in a fixed order:
// "ver", "name", "time", "iKey", "flags" (when not 0), "ext", "data".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/BCAbstractLog.h"
#include "Beacon/Internals/Model/BCCSExtensions.h"

class BCCommonSchemaLog : public BCAbstractLog {
  BC_PROPERTY(std::optional<std::string>, ver, setVer);
  BC_PROPERTY(std::optional<std::string>, name, setName);
  BC_PROPERTY(double, popSample, setPopSample);  // archived, never written as JSON
  BC_PROPERTY(std::optional<std::string>, iKey, setIKey);
  BC_PROPERTY(std::int64_t, flags, setFlags);
  BC_PROPERTY(std::optional<std::string>, cV, setCV);  // never written
  BC_PROPERTY(std::shared_ptr<BCCSExtensions>, ext, setExt);
  BC_PROPERTY(std::shared_ptr<BCCSData>, data, setData);

 public:
  // Valid when timestamp, ver and name are set (the device takes no part).
  bool isValid() const override;
  bool isEqual(const BCLog& other) const override;
  BCJSONObject serializeToDictionary() const override;
  BCCommonSchemaLog* asCommonSchemaLog() override { return this; }
  using BCLog::asCommonSchemaLog;

  std::string className() const override { return "BCCommonSchemaLog"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCCommonSchemaLog> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

// The pieces of the conversion, shared with the services that finish a converted log.
namespace BCCommonSchemaConversion {

// "Version <version>" and " (Build <build>)" when there is a build.
std::optional<std::string> combineOsVersion(const std::optional<std::string>& version,
                                            const std::optional<std::string>& build);
// "<name>-<version>" when both are present and non-empty.
std::optional<std::string> combineSDKLibVer(const std::optional<std::string>& name,
                                            const std::optional<std::string>& version);
// Minutes east of UTC as "+05:30", "-00:30", "+00:00".
std::string convertTimeZoneOffsetToISO8601(std::int64_t minutes);
// The first of the application's preferred localisations.
std::string applicationLocale();

}  // namespace BCCommonSchemaConversion

#pragma once
// The log that carries an application's custom properties: "type" "customProperties" and a
// "properties" array with one object per property ("name", "type" and, unless cleared, "value").

#include <optional>

#include "Beacon/Internals/Model/BCAbstractLog.h"
#include "Beacon/Internals/Model/BCCustomProperties.h"

class BCCustomPropertiesLog : public BCAbstractLog {
 public:
  BCCustomPropertiesLog() { setType("customProperties"); }

  const std::optional<BCCustomProperties::Properties>& properties() const { return properties_; }
  void setProperties(std::optional<BCCustomProperties::Properties> properties) { properties_ = std::move(properties); }

  // One property's JSON without its name; null for a value of no known kind.
  static BCJSONObject serializeProperty(const platform::Value& value);

  BCJSONObject serializeToDictionary() const override;
  // The base rule, and at least one property.
  bool isValid() const override;
  bool isEqual(const BCLog& other) const override;

  std::string className() const override { return "BCCustomPropertiesLog"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCCustomPropertiesLog> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

 private:
  std::optional<BCCustomProperties::Properties> properties_;
};

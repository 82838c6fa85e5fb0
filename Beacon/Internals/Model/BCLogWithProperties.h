#pragma once
// A log that carries string properties (event, page and error logs derive from it).

#include <map>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/BCAbstractLog.h"
#include "Beacon/Internals/Model/BCRecordFields.h"

class BCLogWithProperties : public BCAbstractLog {
 public:
  using Properties = std::map<std::string, std::string>;

  const std::optional<Properties>& properties() const { return properties_; }
  void setProperties(std::optional<Properties> properties) { properties_ = std::move(properties); }

  bool isEqual(const BCLog& other) const override;
  const BCLogWithProperties* asLogWithProperties() const override { return this; }
  // Adds "properties" when at least one property is set.
  BCJSONObject serializeToDictionary() const override;

  std::string className() const override { return "BCLogWithProperties"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCLogWithProperties> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

 private:
  std::optional<Properties> properties_;
};

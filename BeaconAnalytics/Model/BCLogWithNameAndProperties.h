#pragma once
// A log with string properties and a name: the base of event and page logs.

#include <optional>
#include <string>

#include "Beacon/Internals/Model/BCLogWithProperties.h"

class BCLogWithNameAndProperties : public BCLogWithProperties {
 public:
  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> name) { name_ = std::move(name); }

  // Adds "name" when set.
  BCJSONObject serializeToDictionary() const override;
  // The base validity and a name (an empty name counts).
  bool isValid() const override;
  bool isEqual(const BCLog& other) const override;

  std::string className() const override { return "BCLogWithNameAndProperties"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCLogWithNameAndProperties> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

 private:
  std::optional<std::string> name_;
};

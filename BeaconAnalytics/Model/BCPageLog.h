#pragma once
// A page log: the user looked at a screen of the application (type "page").

#include "BeaconAnalytics/Model/BCLogWithNameAndProperties.h"

class BCPageLog : public BCLogWithNameAndProperties {
 public:
  static constexpr const char* kType = "page";
  BCPageLog() { setType(kType); }
  bool isEqual(const BCLog& other) const override;
  std::string className() const override { return "BCPageLog"; }
};

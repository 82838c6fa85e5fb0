#pragma once
// Reads an application's badge from the Dock through the accessibility interface.

#include <string>

class BadgeUtils {
 public:
  static std::string badgeValueByName(const std::string& name) { return _realBadgeValueByName(name); }
  // The status label of the running Dock item titled `name`, or the empty string.
  static std::string _realBadgeValueByName(const std::string& name);
};

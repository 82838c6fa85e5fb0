#pragma once
// Automatic page tracking: a hook on the view-controller base class that tracks a page, named
// after the controller's class, each time a controller is about to appear while automatic page
// tracking is on. A page seen while the service cannot take it is kept (only the last one) and
// tracked once when the service is enabled.

#include <optional>
#include <string>

#include "platform/app/view_controller.h"

class BCAnalyticsCategory {
 public:
  BCAnalyticsCategory() = delete;
  // Installs the hook on the view-controller base class (once per process).
  static void activateCategory();
  // The last page name seen while the service was not available, or none.
  static std::optional<std::string> missedPageViewName();
  // The same, clearing it.
  static std::optional<std::string> takeMissedPageViewName();
  static void setMissedPageViewName(std::optional<std::string> name);
  // The page name for a controller class; none for the excluded container classes.
  // "Module.SettingsViewController" -> "Settings"; "ViewController" stays.
  static std::optional<std::string> pageNameForClassName(const std::string& className);
  // The hook's body.
  static void viewWillAppear(platform::ViewController& controller);
};

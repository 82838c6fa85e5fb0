#pragma once
// Whether a recorded shortcut may be used at all, and whether it collides with an enabled
// system-wide keyboard shortcut or a key equivalent of the application's menus, with the
// explanation shown to the user. Main thread only.

#include <string>

#include "platform/desktop/menu.h"
#include "switcher/shortcuts/hk_shortcut.h"

class HKShortcutValidator {
 public:
  static HKShortcutValidator& sharedValidator();

  bool allowAnyShortcutWithOptionModifier() const { return allowAnyOption_; }
  void setAllowAnyShortcutWithOptionModifier(bool on) { allowAnyOption_ = on; }

  bool isShortcutValid(const HKShortcut& shortcut) const;
  // The explanation is written only on a collision, and only when a place for it is given.
  bool isShortcutAlreadyTakenBySystem(const HKShortcut& shortcut, std::string* explanation) const;
  bool isShortcutAlreadyTakenInMenu(const HKShortcut& shortcut, const platform::Menu* menu,
                                    std::string* explanation) const;

 private:
  bool allowAnyOption_ = false;
};

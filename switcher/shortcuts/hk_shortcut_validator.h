#pragma once
// Whether a recorded shortcut may be used at all, and whether it collides with an enabled
// system-wide keyboard shortcut or a key equivalent of the application's menus, with the
// explanation shown to the user. Main thread only.

#include <string>
#include <vector>

#include "platform/desktop/menu.h"
#include "switcher/shortcuts/hk_shortcut.h"

class HKShortcutValidator {
 public:
  static HKShortcutValidator& sharedValidator();

  bool allowAnyShortcutWithOptionModifier() const { return allowAnyOption_; }
  void setAllowAnyShortcutWithOptionModifier(bool on) { allowAnyOption_ = on; }

  bool isShortcutValid(const HKShortcut& shortcut) const;
  // The explanation is written only on a collision, and only when a place for it is given. The
  // system's shortcuts are the desktop's own and those another program holds.
  bool isShortcutAlreadyTakenBySystem(const HKShortcut& shortcut, std::string* explanation) const;
  bool isShortcutAlreadyTakenInMenu(const HKShortcut& shortcut, const platform::Menu* menu,
                                    std::string* explanation) const;

  // The program's own global shortcuts: the settings key each is stored under (also its owner in
  // the shortcut monitor) and the name the user knows it by.
  struct ProgramShortcut {
    std::string defaultsKey;
    std::string title;
  };
  void setProgramShortcuts(std::vector<ProgramShortcut> shortcuts) { programShortcuts_ = std::move(shortcuts); }
  const std::vector<ProgramShortcut>& programShortcuts() const { return programShortcuts_; }
  // Whether another of the program's shortcuts (any but the one under `ownKey`) already uses the
  // combination: stored under its key, or holding the hot key in the monitor. The explanation
  // names that shortcut.
  bool isShortcutAlreadyTakenByProgram(const HKShortcut& shortcut, const std::string& ownKey,
                                       std::string* explanation) const;

 private:
  bool allowAnyOption_ = false;
  std::vector<ProgramShortcut> programShortcuts_;
};

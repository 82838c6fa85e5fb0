// The Shortcuts pane's information alert.
#include "platform/app/localization.h"
#include "shell/common/alert.h"
#include "shell/preferences/panes.h"

using platform::localized;

namespace {
// The alert's explanation, under its key in the localisation tables; this English text when no
// table has it.
constexpr const char* kKeyboardSettingsKey = "KEYBOARD_SETTINGS";
constexpr const char* kKeyboardSettingsText =
    "Kestrix listens for its shortcuts itself. When your desktop already uses one of them (Super+Tab or "
    "Alt+Tab to switch windows, for example), turn that shortcut off in the desktop's keyboard settings so "
    "that Kestrix receives it.";
}  // namespace

void ShortcutsViewController::showInfo() {
  std::string text = localized(kKeyboardSettingsKey);
  if (text == kKeyboardSettingsKey) text = localized(kKeyboardSettingsText);
  // The text is shown as it stands, never used as a format.
  runModal(Alert{localized("Information - Need to make special System Settings"), text, {localized("OK")}, false});
}

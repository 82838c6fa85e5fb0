#pragma once
// Pictures of the shell's menus and windows, drawn offscreen as the desktop would show them.

#include <memory>
#include <string>

#include "platform/desktop/image.h"

namespace platform {
class View;
}

class ShellMenu;
class HKPreferencesWindowController;

// A menu item's key equivalent as a person reads it: function keys by name ("F5"), Space by
// name, arrows, Return, Tab, Escape and the two Deletes as their symbols; other text as it is.
std::string keyEquivalentLabel(const std::string& keyEquivalent);
// The menu as it opens: items, check marks, key equivalents, submenu arrows, separators.
platform::Image renderMenu(const ShellMenu& menu);
// The preferences window with a title bar over its content (its toolbar and the selected pane).
platform::Image renderPreferences(HKPreferencesWindowController& controller);
// The program's own icon, drawn at this many pixels a side (its windows' icon).
platform::Image applicationIcon(int pixels);

#pragma once
// Pictures of the shell's menus and windows, drawn offscreen as the desktop would show them.

#include "platform/desktop/image.h"

class ShellMenu;
class HKPreferencesWindowController;

// The menu as it opens: items, check marks, key equivalents, submenu arrows, separators.
platform::Image renderMenu(const ShellMenu& menu);
// The preferences window with its toolbar and the selected pane's settings.
platform::Image renderPreferences(HKPreferencesWindowController& controller);

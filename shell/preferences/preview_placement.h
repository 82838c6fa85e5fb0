#pragma once
// Where the Appearance pane's live preview panel goes: beside the preferences window, never over
// it (its controls and resets stay reachable), and inside the usable part of the screen.

#include "platform/desktop/geometry.h"

// The frame for a panel of `size` clear of `window` (the preferences window's frame, global
// bottom-left coordinates; the window manager's frame around it is kept clear too) inside `area`
// (the screen's usable frame): to its right, else its left, else below, else above it, lined up
// with the window's middle as far as the area allows. Where no side has the room: the side, kept
// inside the area, where the panel covers least of the window.
platform::Rect previewFrameBeside(const platform::Rect& window, platform::Size size, const platform::Rect& area);

#pragma once
// Screen lookups and coordinate helpers (the screen extension): which screen holds the mouse,
// which screen is the origin screen, and screen frames in top-left coordinates.

#include <cstdint>
#include <optional>

#include "platform/desktop/desktop.h"

struct ScreenPH {
  // The first screen whose frame contains the mouse location; none when none does.
  static std::optional<platform::Screen> currentScreenForMouseLocation();
  // The first screen whose frame origin is exactly (0, 0).
  static std::optional<platform::Screen> originScreen();
  // The frame / visible frame with y converted to top-left coordinates.
  static platform::Rect frameIncludingDockAndMenu(const platform::Screen& screen);
  static platform::Rect frameWithoutDockOrMenu(const platform::Screen& screen);
  static platform::Screen nextScreen(const platform::Screen& screen);
  static platform::Screen previousScreen(const platform::Screen& screen);
  static platform::Point convertPointToScreenCoordinates(const platform::Screen& screen, platform::Point p);
  static platform::Point flipPoint(const platform::Screen& screen, platform::Point p);
  // Asks the display covering the screen to re-probe with the set-transform option.
  static bool rotateTo(const platform::Screen& screen, int32_t rotation);
};

// A point into and out of a frame's coordinates; no frame counts as the zero frame.
platform::Point pointToFrameCoordinates(platform::Point p, const std::optional<platform::Rect>& frame);
platform::Point pointFromFrameCoordinates(platform::Point p, const std::optional<platform::Rect>& frame);

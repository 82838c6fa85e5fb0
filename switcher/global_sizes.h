#pragma once
// Every size question of the switcher panel: the icon size chosen in the settings, the spacing,
// the icon size that still fits a frame, and the panel's frame on the chosen screen.

#include <cstdint>
#include <optional>

#include "platform/desktop/desktop.h"

class GlobalSizes {
 public:
  static double iconOriginY() { return 20.0; }
  static double iconMargin();
  static double iconSizeDefault();
  static int64_t FONT_SIZE();
  // The icon size for `count` icons in the frame's width: the preferred size while the row fits,
  // then shrunk evenly (the margins never shrink); never below kMinimumIconSize.
  static double iconSizeForFrame(const platform::Rect& frame, int64_t count);
  // The panel's rectangle, relative to the chosen screen's lower-left corner.
  static platform::Rect calculateSwitcherFrame(int64_t count);
  // The screen chosen by "ShowOnScreen"; falls back to the main screen.
  static std::optional<platform::Screen> getActualScreen();
  static std::optional<platform::Screen> getActiveScreen() { return getActualScreen(); }

  static constexpr double kMinimumIconSize = 8.0;
};

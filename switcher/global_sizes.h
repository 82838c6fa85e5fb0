#pragma once
// Every size question of the switcher panel: the icon size chosen in the settings, the spacing,
// the icon size that still fits a frame, and the panel's frame on the chosen screen.
//
// The panel always lies inside the visible frame of its screen. While one row of cells at
// kSmallestLegibleIconSize or more fits, the panel is one row, sized and placed as it always
// was; past that it wraps into further rows (in list order, left to right, top row first), and
// when even those are too tall for the visible frame the icons and the margins between them
// shrink until they fit. Only where that cannot be (hundreds of cells on a tiny screen) does the
// panel, still inside the visible frame, cut off the cells that lie past its edge.

#include <cstdint>
#include <optional>

#include "platform/desktop/desktop.h"

// How the cells of a panel are arranged.
struct PanelLayout {
  double iconSize = 0;  // the cells' full size (s)
  double margin = 0;    // between cells and at the panel's sides ("IconSpacing", or less when
                        // even rows of small cells would not fit the screen)
  int64_t columns = 0;  // cells in a full row
  int64_t rows = 0;
  platform::Rect frame;  // the panel, relative to the chosen screen's lower-left corner
};

class GlobalSizes {
 public:
  static double iconOriginY() { return 20.0; }
  // "IconSpacing", range-checked (out of range: the default, with a warning).
  static double iconMargin();
  static double iconSizeDefault();
  static int64_t FONT_SIZE();
  // The icon size for `count` icons in the frame's width: the preferred size while the row fits,
  // then shrunk evenly (the margins never shrink); never below kMinimumIconSize.
  static double iconSizeForFrame(const platform::Rect& frame, int64_t count);
  // The panel's rectangle, relative to the chosen screen's lower-left corner.
  static platform::Rect calculateSwitcherFrame(int64_t count);
  // The panel's frame and the arrangement of its cells for `count` applications.
  static PanelLayout panelLayout(int64_t count);
  // The arrangement for `count` cells in an area of the given size (one row while it is legible).
  static PanelLayout layoutInArea(platform::Size area, int64_t count);
  // The height of one row of cells of size s.
  static double rowHeight(double s) { return s + 2 * iconOriginY(); }
  // The screen chosen by "ShowOnScreen"; falls back to the main screen.
  static std::optional<platform::Screen> getActualScreen();
  static std::optional<platform::Screen> getActiveScreen() { return getActualScreen(); }

  static constexpr double kMinimumIconSize = 8.0;
  static constexpr double kSmallestLegibleIconSize = 48.0;
};

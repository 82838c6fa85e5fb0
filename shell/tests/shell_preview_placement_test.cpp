// Where the live preview panel goes beside the preferences window: the first side with room
// (right, left, below, above), clear of the window and its window manager's frame, inside the
// usable area; with no room anywhere, where it covers least of the window.
#include <gtest/gtest.h>

#include "shell/preferences/preview_placement.h"

using platform::Rect;
using platform::Size;

TEST(PreviewPlacement, ThePanelGoesToTheFirstSideWithRoomAndStaysInsideTheArea) {
  const Rect area(0, 0, 1440, 876);  // a 1440 x 900 screen under a 24-point tray
  const Size panel{500, 150};
  const struct {
    const char* where;
    Rect window;
    const char* side;
  } cases[] = {
      {"room on the right", Rect(40, 300, 600, 496), "right"},
      {"at the right edge", Rect(800, 300, 600, 496), "left"},
      {"wide, high up", Rect(100, 500, 1240, 300), "below"},
      {"wide, low down", Rect(100, 20, 1240, 300), "above"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const Rect r = previewFrameBeside(c.window, panel, area);
    EXPECT_EQ(r.size, panel);
    EXPECT_GE(r.minX(), area.minX());
    EXPECT_LE(r.maxX(), area.maxX());
    EXPECT_GE(r.minY(), area.minY());
    EXPECT_LE(r.maxY(), area.maxY());
    // Clear of the window with room for a title bar above it and borders beside it.
    EXPECT_FALSE(
        r.intersects(Rect(c.window.minX() - 10, c.window.minY() - 10, c.window.width() + 20, c.window.height() + 40)));
    const std::string side = c.side;
    if (side == "right") {
      EXPECT_GE(r.minX(), c.window.maxX());
    } else if (side == "left") {
      EXPECT_LE(r.maxX(), c.window.minX());
    } else if (side == "below") {
      EXPECT_LE(r.maxY(), c.window.minY());
    } else {
      EXPECT_GE(r.minY(), c.window.maxY());
    }
  }
}

TEST(PreviewPlacement, WithNoRoomAnywhereThePanelCoversTheLeastOfTheWindow) {
  const Rect area(0, 0, 800, 600);
  const Rect window(100, 50, 600, 496);
  const Rect r = previewFrameBeside(window, Size{700, 120}, area);
  EXPECT_GE(r.minX(), 0);
  EXPECT_LE(r.maxX(), 800);
  EXPECT_GE(r.minY(), 0);
  EXPECT_LE(r.maxY(), 600);
  // Above the window's middle (the toolbar's side), covering at most its top strip.
  const Rect covered = r.intersection(window);
  EXPECT_LE(covered.isNull() ? 0 : covered.height(), 120);
  EXPECT_GT(r.midY(), window.midY());
}

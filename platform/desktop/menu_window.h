#pragma once
// The window every menu of this process pops up in (a pop-up button's items, the colour chooser,
// the status menu and its submenus), and the one look of a menu's rows.
//
// The window is borderless and of the menu kind, so a real windowing system gives it the pointer
// and the keyboard while it is open: every press comes to it, those outside it too, and every key.
// What a press outside, Escape and the other keys do is its owner's (pressedOutside,
// escapePressed, keyPressed); a press inside goes to its views.

#include <optional>
#include <string>

#include "platform/desktop/image.h"
#include "platform/desktop/window.h"

namespace platform {

class PopUpMenuWindow : public Window {
 public:
  explicit PopUpMenuWindow(const Rect& frame);

  void mouseDown(const MouseEvent& e) override;
  bool handleKeyEvent(const CGEvent& event) override;
  // The point (in the window's base space) lies on the window.
  bool containsPoint(Point p) const;

 protected:
  virtual void pressedOutside() = 0;
  virtual void pressedInside(const MouseEvent& e) { Window::mouseDown(e); }
  virtual void escapePressed() { pressedOutside(); }
  // A key-down other than Escape; by default the content view's.
  virtual void keyPressed(const CGEvent& event);
};

// Where a window that pops up at `at` (global bottom-left coordinates) goes: the wanted frame,
// moved back inside the frame of the screen the point is on (the main screen when none).
Rect keptOnScreenAt(Point at, Rect wanted);

// Where a menu of this size that belongs to `anchor` (a tray icon, a button; global bottom-left
// coordinates) goes: under it, its left edges lined up, or above it when the screen has no room
// below (under or above the whole `bar` the anchor sits in, when one is given, so that the menu
// never covers the bar's margin around a smaller icon); moved sideways as far as needed to lie
// inside the frame of the anchor's screen. When the
// anchor sits in an upright `bar` (a panel along a side of the screen), the menu opens beside the
// bar instead, its top level with the anchor's, as placedNextTo places a submenu. `barUpright`:
// which way the bar runs when its tray or panel says; unsaid, the bar's screen edges tell (one
// against the left or right edge alone is upright, one against the top or bottom alone is not),
// else its shape (taller than wide).
Rect placedBeside(const Rect& anchor, Size size, const Rect& bar = Rect::null(),
                  std::optional<bool> barUpright = std::nullopt);

// Where a submenu of this size goes beside its parent menu's frame (global bottom-left
// coordinates), its top at `top`: right of the parent when the parent's screen has room there,
// else left of it, never over it; moved up or down as far as needed to lie inside the screen.
Rect placedNextTo(const Rect& parent, double top, Size size);

// One row of a menu as it is drawn: its title, a check mark, lit under the pointer or the keys,
// greyed when it cannot be chosen, and a text at its right (a key equivalent, a submenu's arrow).
struct MenuRowLook {
  std::string title;
  bool checked = false;
  bool highlighted = false;
  bool enabled = true;
  std::string trailing;
  Image image;  // left of the title, at its size in points, centred in the row; none when invalid
};

namespace menu_look {
inline constexpr double kTitleLeft = 24;
// Between an item's image and its title.
inline constexpr double kImageGap = 6;
// The menu's face and edge over the whole window.
void drawBackground(Canvas& canvas, const Rect& bounds);
void drawRow(Canvas& canvas, const Rect& row, const MenuRowLook& look);
// A separator's rule across the row.
void drawSeparator(Canvas& canvas, const Rect& row);
}  // namespace menu_look

}  // namespace platform

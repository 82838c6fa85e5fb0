#pragma once
// The accessibility element of a window: its window-server number, role tests, minimising,
// moving to another screen or Space, the screen it is on (largest overlap) and focusing the
// nearest window in a direction. Geometry is in accessibility coordinates (top-left origin, y
// down). Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "switcher/accessibility/ua_accessibility_element.h"

class UAApplication;

class UAWindow : public UAAccessibilityElement {
 public:
  using UAAccessibilityElement::UAAccessibilityElement;
  using List = std::vector<std::shared_ptr<UAWindow>>;

  // None (empty) when the process is not trusted for accessibility.
  static List allWindows();
  static List visibleWindows();
  static std::shared_ptr<UAWindow> focusedWindow();

  List otherWindowsOnSameScreen() const;
  List otherWindowsOnAllScreens() const;

  uint32_t windowID();
  std::optional<std::string> title() const { return stringForKey("AXTitle"); }
  std::optional<std::string> role() const { return stringForKey("AXRole"); }
  std::optional<std::string> subrole() const { return stringForKey("AXSubrole"); }
  bool isWindowMinimized() const { return numberForKey("AXMinimized").value_or(0) != 0; }
  bool isNormalWindow() const;
  bool isSheet() const { return role() == std::string("AXSheet"); }
  bool isActive() const;
  bool isOnScreen();
  std::shared_ptr<UAApplication> app() const;
  std::optional<platform::Screen> screen() const;

  void moveToScreen(const std::optional<platform::Screen>& screen);
  // Spaces 1 to 16 through Control and the Space's digit key; nothing above 16.
  void moveToSpace(unsigned space);
  void moveToSpaceWithEvent(const platform::CGEvent& keyEvent);
  void maximize();
  bool minimize() { return setWindowMinimized(true); }
  bool unMinimize() { return setWindowMinimized(false); }
  bool setWindowMinimized(bool minimized);
  // Sets the attribute only for a number (or boolean) value; true when it was set.
  bool setWindowProperty(const std::string& attribute, const platform::AXValue& value);

  bool focusWindow();
  static bool focusFirstValidWindowIn(const List& windows);
  bool focusWindowLeft() { return focusFirstValidWindowIn(windowsToWest()); }
  bool focusWindowRight() { return focusFirstValidWindowIn(windowsToEast()); }
  bool focusWindowUp() { return focusFirstValidWindowIn(windowsToNorth()); }
  bool focusWindowDown() { return focusFirstValidWindowIn(windowsToSouth()); }

  struct Scored {
    double score;
    std::shared_ptr<UAWindow> win;
  };
  List windowsToWest() const;
  List windowsToEast() const;
  List windowsToNorth() const;
  List windowsToSouth() const;
  // The focused window's other windows by ascending score r / cos(D(a) / 2), leaving out those
  // the disregard test names (d: centre difference from the focused window's centre).
  static std::vector<Scored> windowsInDirection(const std::function<double(double angle)>& direction,
                                                const std::function<bool(double dx, double dy)>& disregard);

 private:
  uint32_t windowID_ = 0;
};

#pragma once
// Menus of this process (the platform's menu and menu-item classes), as far as key equivalents
// go: each item has a title, a key equivalent with its modifier mask, and an optional submenu.
// The application's main menu is one shared menu. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/event.h"

namespace platform {

class Menu;

struct MenuItem {
  std::string title;
  std::string keyEquivalent;  // as written: an upper-case letter implies Shift
  CGEventFlags keyEquivalentModifierMask = kCGEventFlagMaskCommand;
  std::shared_ptr<Menu> submenu;
};

class Menu {
 public:
  explicit Menu(std::string title = {}) : title_(std::move(title)) {}
  const std::string& title() const { return title_; }
  const std::vector<MenuItem>& items() const { return items_; }
  void addItem(MenuItem item) { items_.push_back(std::move(item)); }
  void removeAllItems() { items_.clear(); }

  // The application's main menu; none until one is set.
  static std::shared_ptr<Menu> mainMenu();
  static void setMainMenu(std::shared_ptr<Menu> menu);

 private:
  std::string title_;
  std::vector<MenuItem> items_;
};

// The system's alert sound: recorded on the current desktop, and rung by its backend (the X
// server's bell on a real session).
void NSBeep();

}  // namespace platform

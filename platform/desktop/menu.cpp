/*
 * Holds the main menu in one static slot that setMainMenu replaces; NSBeep rings through the
 * current desktop.
 */
#include "platform/desktop/menu.h"

#include "platform/desktop/desktop.h"

namespace platform {

namespace {
std::shared_ptr<Menu>& mainMenuSlot() {
  static std::shared_ptr<Menu> menu;
  return menu;
}
}  // namespace

std::shared_ptr<Menu> Menu::mainMenu() { return mainMenuSlot(); }
void Menu::setMainMenu(std::shared_ptr<Menu> menu) { mainMenuSlot() = std::move(menu); }

void NSBeep() {
  auto d = Desktop::current();
  // Without a current desktop the beep is dropped.
  if (d) d->input().beep();
}

}  // namespace platform

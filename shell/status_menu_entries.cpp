/*
 * Turns the shell's menu model into a tree of status-menu entries and maps an entry's number back
 * to its menu item. `collect` walks the menu depth-first and numbers each item before the items of
 * its submenu, using one counter shared across the recursion. `find` repeats the same walk with
 * the same counter. So a number from `statusMenuEntries` leads back to the same item only while
 * the menu's shape is unchanged.
 */
#include "shell/status_menu_entries.h"

#include <cctype>

#include "platform/desktop/event.h"
#include "shell/menu_images.h"
#include "shell/shell_pictures.h"
#include "switcher/shortcuts/hk_shortcut.h"

namespace {

// A key equivalent as a tray host names keys: the modifiers, then the key.
std::vector<std::string> keyNamesOf(const ShellMenuItem& item) {
  const std::string label = keyEquivalentLabel(item.keyEquivalent());
  // An empty label gives no names at all, not even the modifier names.
  if (label.empty()) return {};
  std::vector<std::string> names;
  const uint64_t mask = item.keyEquivalentModifierMask();
  if (mask & platform::kCGEventFlagMaskControl) names.push_back("Control");
  if (mask & platform::kCGEventFlagMaskAlternate) names.push_back("Alt");
  if (mask & platform::kCGEventFlagMaskShift) names.push_back("Shift");
  if (mask & platform::kCGEventFlagMaskCommand) names.push_back("Super");
  static const std::pair<const char*, const char*> kSymbols[] = {
      {"Space", "space"}, {"↩", "Return"}, {"⇥", "Tab"}, {"⇤", "Tab"},     {"⎋", "Escape"},
      {"⌫", "BackSpace"}, {"⌦", "Delete"}, {"↑", "Up"},  {"↓", "Down"},    {"←", "Left"},
      {"→", "Right"},     {"↖", "Home"},   {"↘", "End"}, {"⇞", "Page_Up"}, {"⇟", "Page_Down"}};
  // Labels with no symbol match, such as "F5", keep their text; a single character is then
  // lowered, so "A" becomes "a".
  std::string key = label;
  for (const auto& [symbol, name] : kSymbols)
    if (label == symbol) key = name;
  if (key.size() == 1) key[0] = char(std::tolower(static_cast<unsigned char>(key[0])));
  names.push_back(key);
  return names;
}

void collect(const ShellMenu& menu, int& next, std::vector<platform::StatusMenuEntry>& into) {
  for (const auto& item : menu.items()) {
    platform::StatusMenuEntry e;
    // Pre-increment numbers from 1. For example, item 1 with a two-item submenu gives the submenu
    // 2 and 3, and the next top-level item gets 4.
    e.id = ++next;
    e.separator = item->isSeparator();
    e.title = item->title();
    e.enabled = item->isEnabled();
    // The three switches show their state; an item is checkable once it has been on.
    e.checkable = item->state() == ShellMenuItem::On || item->action() == "enableWindowSwitch:" ||
                  item->action() == "setShowHiden:" || item->action() == "setShowAll:";
    e.checked = item->state() == ShellMenuItem::On;
    if (!item->keyEquivalent().empty()) {
      const std::string label = keyEquivalentLabel(item->keyEquivalent());
      // The modifier glyphs come before the label. An empty label leaves `keyText` unset, and
      // `keyNamesOf` then returns no names.
      if (!label.empty()) e.keyText = HKShortcut(0, item->keyEquivalentModifierMask()).modifierFlagsString() + label;
      e.keyNames = keyNamesOf(*item);
    }
    e.image = menuItemImage(item->imageName(), item->imageSide());
    if (item->submenu()) collect(*item->submenu(), next, e.submenu);
    into.push_back(std::move(e));
  }
}

ShellMenuItemRef find(const ShellMenu& menu, int id, int& next) {
  for (const auto& item : menu.items()) {
    // This numbering must stay in step with `collect`: same order, and each item counted before
    // its submenu.
    if (++next == id) return item;
    if (item->submenu())
      if (auto found = find(*item->submenu(), id, next)) return found;
  }
  return nullptr;
}

}  // namespace

std::vector<platform::StatusMenuEntry> statusMenuEntries(const ShellMenu& menu) {
  std::vector<platform::StatusMenuEntry> entries;
  int next = 0;
  collect(menu, next, entries);
  return entries;
}

ShellMenuItemRef statusMenuItemWithId(const ShellMenu& menu, int id) {
  int next = 0;
  // Numbering starts at 1, so an id of zero or below cannot match and skips the walk.
  return id > 0 ? find(menu, id, next) : nullptr;
}

/*
 * Builds and searches the shell's menu trees, in which menus hold their items through shared
 * pointers and reach submenus through each item.
 */
#include "shell/menu_model.h"

std::shared_ptr<ShellMenuItem> ShellMenuItem::separatorItem() {
  auto item = std::make_shared<ShellMenuItem>("", "");
  item->separator_ = true;
  return item;
}

ShellMenuItemRef ShellMenu::addItem(ShellMenuItemRef item) {
  items_.push_back(item);
  return item;
}

ShellMenuItemRef ShellMenu::insertItem(ShellMenuItemRef item, size_t index) {
  // An index past the end appends instead of failing: index 5 into a menu of three items becomes
  // 3.
  if (index > items_.size()) index = items_.size();
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), item);
  return item;
}

ShellMenuItemRef ShellMenu::itemWithTitle(const std::string& title) const {
  for (const auto& item : items_) {
    if (item->title() == title) return item;
    // Depth first: a match inside an earlier item's submenu wins over a later top-level item of
    // the same title.
    if (item->submenu())
      if (auto found = item->submenu()->itemWithTitle(title)) return found;
  }
  return nullptr;
}

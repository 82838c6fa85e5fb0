#pragma once
// The shell's menus as models: items with titles, states, key equivalents, images, submenus and
// actions, validated before they are shown, as the status-bar menu needs them. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ShellMenu;

class ShellMenuItem {
 public:
  enum State { Off = 0, On = 1 };
  static std::shared_ptr<ShellMenuItem> separatorItem();
  ShellMenuItem(std::string title, std::string action) : title_(std::move(title)), action_(std::move(action)) {}

  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  bool isSeparator() const { return separator_; }
  // The name of the action the delegate runs ("setShowHiden:"); empty for none.
  const std::string& action() const { return action_; }
  int state() const { return state_; }
  void setState(int s) { state_ = s; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(std::string k) { keyEquivalent_ = std::move(k); }
  uint64_t keyEquivalentModifierMask() const { return modifierMask_; }
  void setKeyEquivalentModifierMask(uint64_t m) { modifierMask_ = m; }
  const std::string& imageName() const { return imageName_; }
  void setImageName(std::string n) { imageName_ = std::move(n); }
  // The side of the item's square image in points (a menu's own 16 until set).
  double imageSide() const { return imageSide_; }
  void setImageSide(double side) { imageSide_ = side; }
  const std::shared_ptr<ShellMenu>& submenu() const { return submenu_; }
  void setSubmenu(std::shared_ptr<ShellMenu> m) { submenu_ = std::move(m); }
  const std::string& representedObject() const { return represented_; }
  void setRepresentedObject(std::string r) { represented_ = std::move(r); }

  // An action of its own that the item runs instead of the delegate's (set with nil to clear).
  using BlockAction = std::function<void(ShellMenuItem&)>;
  void setBlockAction(BlockAction block) { block_ = std::move(block); }
  const BlockAction& blockAction() const { return block_; }

 private:
  std::string title_;
  std::string action_;
  bool separator_ = false;
  int state_ = Off;
  bool enabled_ = true;
  std::string keyEquivalent_;
  uint64_t modifierMask_ = 0;
  std::string imageName_;
  double imageSide_ = 16;
  std::shared_ptr<ShellMenu> submenu_;
  std::string represented_;
  BlockAction block_;
};
using ShellMenuItemRef = std::shared_ptr<ShellMenuItem>;

class ShellMenu {
 public:
  explicit ShellMenu(std::string title = {}) : title_(std::move(title)) {}
  const std::string& title() const { return title_; }
  const std::vector<ShellMenuItemRef>& items() const { return items_; }
  bool autoenablesItems() const { return autoenables_; }
  void setAutoenablesItems(bool a) { autoenables_ = a; }
  ShellMenuItemRef addItem(ShellMenuItemRef item);
  ShellMenuItemRef insertItem(ShellMenuItemRef item, size_t index);
  // The first item with that title, searching submenus too; none when there is none.
  ShellMenuItemRef itemWithTitle(const std::string& title) const;

 private:
  std::string title_;
  bool autoenables_ = true;
  std::vector<ShellMenuItemRef> items_;
};

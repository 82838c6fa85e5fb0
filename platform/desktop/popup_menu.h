#pragma once
// A status menu opened as a pop-up menu window: its entries drawn in a column (check marks, key
// equivalents as people read them, submenu arrows, separators), the pointer and the keyboard
// choosing among them (Up/Down move, Right or Return opens a submenu, Left or Escape closes one,
// Return chooses, a click chooses, a click outside every menu closes them all). Choosing an
// entry closes the menu, then tells the owner. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/desktop/geometry.h"
#include "platform/desktop/status_item.h"

namespace platform {

class Window;
class MenuWindow;

class PopupMenu : public std::enable_shared_from_this<PopupMenu> {
 public:
  using Chosen = std::function<void(int id)>;
  // Opens the menu with its top-left corner at `topLeft` (global bottom-left coordinates), moved
  // as far as needed to lie on the screen there. `closed` runs once when the menu goes, chosen
  // or not, before `chosen`.
  static std::shared_ptr<PopupMenu> open(std::vector<StatusMenuEntry> entries, Point topLeft, Chosen chosen,
                                         std::function<void()> closed = {});
  // Opens the menu beside `anchor` (the tray icon it belongs to; global bottom-left coordinates):
  // under it, or above it where the screen has no room below; beside the `bar` the anchor sits in
  // when that bar is upright (placedBeside, menu_window.h: `barUpright` as there).
  static std::shared_ptr<PopupMenu> openBeside(std::vector<StatusMenuEntry> entries, const Rect& anchor, Chosen chosen,
                                               std::function<void()> closed = {}, const Rect& bar = Rect::null(),
                                               std::optional<bool> barUpright = std::nullopt);
  ~PopupMenu();
  PopupMenu(const PopupMenu&) = delete;
  PopupMenu& operator=(const PopupMenu&) = delete;

  // Closes every window of the menu without choosing; idempotent.
  void close();
  bool isOpen() const { return !levels_.empty(); }
  // The open windows, the menu first and its open submenus after it.
  std::vector<Window*> windows() const;
  // The highlighted entry's id in the deepest open level; 0 for none.
  int highlighted() const;
  // A key (a key-down's code) as the open menu takes it; true when it was a menu key.
  bool handleKey(int keyCode);

  // How entries are laid out: rows and separators in points, the menu's width at least this.
  static constexpr double kRowHeight = 22, kSeparatorHeight = 9, kMinWidth = 180, kPadding = 4;

 private:
  friend class MenuWindow;
  PopupMenu() = default;
  void openLevel(const std::vector<StatusMenuEntry>* entries, Point topLeft);
  void openLevelAt(const std::vector<StatusMenuEntry>* entries, const Rect& frame);
  static Size levelSize(const std::vector<StatusMenuEntry>& entries);
  void closeLevelsBelow(size_t level);
  void choose(int id);
  void highlight(size_t level, int row);
  void openSubmenuOf(size_t level);
  void clickedOutside();

  std::vector<StatusMenuEntry> entries_;
  std::vector<std::shared_ptr<MenuWindow>> levels_;
  Chosen chosen_;
  std::function<void()> closed_;
};

}  // namespace platform

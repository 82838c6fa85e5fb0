#pragma once
// The pop-up button: shows its selected item's title and, clicked (or Space, Return or an arrow
// while it has the keys), opens a menu of its items over itself, the selected one under the
// pointer. A click on an item, or the arrows then Return, picks it: it becomes the selected item
// and the action is sent. A press outside the menu or Escape closes it unchanged.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/controls/control.h"

namespace platform {

class PopUpButton : public Control {
 public:
  explicit PopUpButton(const Rect& frame, std::vector<std::string> items = {});
  ~PopUpButton() override;

  const std::vector<std::string>& itemTitles() const { return items_; }
  void setItems(std::vector<std::string> items);
  int numberOfItems() const { return int(items_.size()); }
  // -1 when nothing is selected.
  int indexOfSelectedItem() const { return selected_; }
  // Shows the item as selected; sends no action. An index outside the items selects nothing.
  void selectItemAtIndex(int index);
  std::string titleOfSelectedItem() const;
  // The selected title's colour (red marks a conflict); none: the usual ink.
  void setTitleColor(std::optional<Color> color);
  std::optional<Color> titleColor() const { return titleColor_; }

  void openMenu();
  void closeMenu();
  bool isMenuOpen() const;
  // The open menu's window; none while closed.
  Window* menuWindow() const;
  // Where the open menu shows the item, in global bottom-left coordinates; null when closed or
  // out of range.
  Rect menuItemFrameOnScreen(int index) const;
  // Picks the item as a click on it in the menu does: selected, menu closed, action sent.
  void pickItem(int index);

  void mouseDown(const MouseEvent& e) override;
  bool keyDown(const CGEvent& event) override;
  void drawRect(Canvas& canvas, const Rect& dirty) override;

  static constexpr double kMenuRowHeight = 22;

 private:
  class MenuView;
  std::vector<std::string> items_;
  int selected_ = -1;
  std::optional<Color> titleColor_;
  std::unique_ptr<ControlPopUpWindow> menu_;
};

}  // namespace platform

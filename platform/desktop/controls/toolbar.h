#pragma once
// The toolbar of a window with panes: one item per pane (an icon and a label, or the label only),
// flexible spaces sharing the width left over, the selected item shown pressed. A click on an
// item (press and release on it) tells the owner the item's identifier.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/controls/control.h"

namespace platform {

struct ToolbarItem {
  std::string identifier;
  std::string label;
  std::optional<std::string> imageName;
  bool flexibleSpace = false;
};

class Toolbar : public Control {
 public:
  explicit Toolbar(const Rect& frame);

  void setItems(std::vector<ToolbarItem> items);
  const std::vector<ToolbarItem>& items() const { return items_; }
  const std::string& selectedItemIdentifier() const { return selected_; }
  // Shows the item as selected; tells no one.
  void setSelectedItemIdentifier(std::string identifier);
  bool labelOnly() const { return labelOnly_; }
  void setLabelOnly(bool labelOnly);
  void setOnItemClick(std::function<void(const std::string&)> onClick) { onClick_ = std::move(onClick); }
  // Clicks the item as the pointer does.
  void clickItem(const std::string& identifier);

  // The item's place in the toolbar's own space; null for an unknown identifier.
  Rect itemFrame(const std::string& identifier) const;

  // The toolbar is not in the loop of key views: panes change with the pointer or the keys the
  // window gives them.
  bool acceptsFirstResponder() const override { return false; }
  void setFrame(const Rect& frame) override;
  void mouseDown(const MouseEvent& e) override;
  void mouseUp(const MouseEvent& e) override;
  void drawRect(Canvas& canvas, const Rect& dirty) override;

  static constexpr double kHeight = 56;

 private:
  void layout(Canvas* measuring);
  int itemAt(Point p) const;
  std::vector<ToolbarItem> items_;
  std::vector<Rect> frames_;
  std::string selected_;
  bool labelOnly_ = false;
  int pressed_ = -1;
  std::function<void(const std::string&)> onClick_;
};

}  // namespace platform

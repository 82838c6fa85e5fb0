/*
 * Keeps a list of titles and one selected index, draws the selected title on a button face, and on
 * a press or key opens a ControlPopUpWindow whose content is a MenuView. The MenuView stores no
 * items of its own: it reads titles and the selection back from its owner on every draw, and it
 * ends the menu by calling pickItem or closeMenu. pickItem closes the menu, then selects the item,
 * then sends the action. menu_ keeps the window after it closes and is only replaced by the next
 * openMenu. Its onClose callback captures the button, so the destructor clears that callback
 * first.
 */
#include "platform/desktop/controls/popup_button.h"

#include <algorithm>

namespace platform {

using namespace control_style;

// The open menu's rows, top to bottom; the highlighted one follows the pointer and the arrows.
class PopUpButton::MenuView : public View {
 public:
  // highlighted starts as the owner's selection, which is -1 when nothing is selected; the arrow
  // keys then start from the top row.
  MenuView(const Rect& frame, PopUpButton& owner, int highlighted)
      : View(frame), owner_(owner), highlighted_(highlighted) {}

  int rowAt(Point p) const {
    // Rows are counted down from the top edge, after a 4-point margin, in the view's y-up space.
    // Example: in a 52-high view (two rows), y 40 is 8 from the top and gives row 0; y 20 is 28
    // from the top and gives row 1.
    const double fromTop = bounds().height() - 4 - p.y;
    if (p.x < 0 || p.x >= bounds().width() || fromTop < 0) return -1;
    const int row = int(fromTop / kMenuRowHeight);
    // A point in the bottom margin gives a row equal to the item count, so this bound also rejects
    // the margin.
    return row < owner_.numberOfItems() ? row : -1;
  }
  Rect rowFrame(int row) const {
    // The inverse of rowAt: in a 52-high view, row 0 spans y 26 to 48 and row 1 spans y 4 to 26.
    return Rect(0, bounds().height() - 4 - (row + 1) * kMenuRowHeight, bounds().width(), kMenuRowHeight);
  }
  void setHighlighted(int row) {
    // An unchanged row asks for no redraw, so steady pointer motion over one row costs nothing.
    if (row == highlighted_) return;
    highlighted_ = row;
    setNeedsDisplay(true);
  }

  void mouseMoved(const MouseEvent& e) override {
    // Motion over a margin or outside the rows keeps the last highlight rather than clearing it.
    if (int row = rowAt(e.locationInWindow); row >= 0) setHighlighted(row);
  }
  // The press that opened the menu is released over it: only a press picks.
  void mouseDown(const MouseEvent& e) override {
    // A press on no row does nothing here and leaves the menu open.
    if (int row = rowAt(e.locationInWindow); row >= 0) owner_.pickItem(row);
  }
  bool keyDown(const CGEvent& event) override {
    const int n = owner_.numberOfItems();
    switch (event.integerValueField(kCGKeyboardEventKeycode)) {
      case vk::UpArrow:
        // Up from -1 or 0 stays at row 0, and Down from -1 goes to row 0. Down clamps at the last
        // row: with 3 items, Down on row 2 stays on row 2.
        if (n) setHighlighted(highlighted_ <= 0 ? 0 : highlighted_ - 1);
        return true;
      case vk::DownArrow:
        if (n) setHighlighted(std::min(n - 1, highlighted_ + 1));
        return true;
      case vk::Return:
      case vk::Space:
        // With no valid highlight, Return or Space closes the menu and leaves the selection as it
        // was.
        if (highlighted_ >= 0 && highlighted_ < n)
          owner_.pickItem(highlighted_);
        else
          owner_.closeMenu();
        return true;
      // Every other key is reported as handled as well.
      default: return true;
    }
  }

  // Each draw redraws every row: the check mark follows the owner's current selection and the
  // highlight follows this view.
  void drawRect(Canvas& canvas, const Rect&) override {
    menu_look::drawBackground(canvas, bounds());
    for (int i = 0; i < owner_.numberOfItems(); ++i) {
      MenuRowLook look;
      look.title = owner_.itemTitles()[size_t(i)];
      look.checked = i == owner_.indexOfSelectedItem();
      look.highlighted = i == highlighted_;
      menu_look::drawRow(canvas, rowFrame(i), look);
    }
  }

 private:
  // Items and the selection are always read through this reference, never copied into the view.
  PopUpButton& owner_;
  int highlighted_;
};

PopUpButton::PopUpButton(const Rect& frame, std::vector<std::string> items) : Control(frame) {
  setItems(std::move(items));
}

PopUpButton::~PopUpButton() {
  // The callback captures this, so it is emptied before menu_ goes. A close during teardown then
  // cannot call into a destroyed button.
  if (menu_) menu_->setOnClose({});
}

void PopUpButton::setItems(std::vector<std::string> items) {
  // The menu is closed before the list changes, so an open menu never shows or picks rows of the
  // old list.
  closeMenu();
  items_ = std::move(items);
  // Any previous selection is dropped: the first item becomes selected, or nothing when the list
  // is empty.
  selected_ = items_.empty() ? -1 : 0;
  setNeedsDisplay(true);
}

void PopUpButton::selectItemAtIndex(int index) {
  selected_ = index >= 0 && index < numberOfItems() ? index : -1;
  setNeedsDisplay(true);
}

std::string PopUpButton::titleOfSelectedItem() const {
  return selected_ >= 0 ? items_[size_t(selected_)] : std::string();
}

void PopUpButton::setTitleColor(std::optional<Color> color) {
  titleColor_ = color;
  setNeedsDisplay(true);
}

void PopUpButton::openMenu() {
  // Does nothing while disabled, with no items, or when the menu is already visible.
  if (!isEnabled() || items_.empty() || isMenuOpen()) return;
  // The 8 points are the two 4-point margins that rowAt and rowFrame assume. Example: 3 items give
  // a height of 74.
  const double height = numberOfItems() * kMenuRowHeight + 8;
  const double width = std::max(bounds().width(), 120.0);
  // The selected item opens where the button is, as if the title stayed in place.
  const int row = std::max(selected_, 0);
  const Rect button = convertRectToScreen(bounds());
  // Places the menu's bottom so that the centre of row `row` falls on the button's vertical
  // middle. Example: 3 items, selection 1, button midY 500. The bottom is 500 + 11 + 22 + 4 - 74 =
  // 463 and the top is 537. Row 1's centre is then 537 - 4 - 22 - 11 = 500.
  Rect wanted(button.minX(), button.midY() + kMenuRowHeight / 2 + row * kMenuRowHeight + 4 - height, width, height);
  // The window gets the adjusted frame, and menuItemFrameOnScreen measures from that frame rather
  // than from `wanted`.
  wanted = popUpFrameOnScreen(window(), wanted);
  // Assigning here destroys any earlier, already closed menu window.
  menu_ = std::make_unique<ControlPopUpWindow>(wanted);
  auto view = std::make_shared<MenuView>(Rect(0, 0, width, height), *this, selected_);
  menu_->setContentView(view);
  // The redraw lets the face drop its pressed shade once isMenuOpen turns false.
  menu_->setOnClose([this] { setNeedsDisplay(true); });
  menu_->makeKeyAndOrderFront();
}

void PopUpButton::closeMenu() {
  if (menu_) menu_->close();
}

// A closed menu window stays in menu_, so being open is judged by visibility, not by presence.
bool PopUpButton::isMenuOpen() const { return menu_ && menu_->isVisible(); }

Window* PopUpButton::menuWindow() const { return isMenuOpen() ? menu_.get() : nullptr; }

Rect PopUpButton::menuItemFrameOnScreen(int index) const {
  if (!isMenuOpen() || index < 0 || index >= numberOfItems()) return Rect::null();
  // Only openMenu sets this content view, and it is always a MenuView.
  auto* view = static_cast<MenuView*>(menu_->contentView().get());
  const Rect r = view->rowFrame(index);
  // The view sits at the window's origin, so adding the window's frame origin turns a row's view
  // frame into screen coordinates.
  return r.offsetBy(menu_->frame().minX(), menu_->frame().minY());
}

void PopUpButton::pickItem(int index) {
  // An index out of range neither closes the menu nor sends the action.
  if (index < 0 || index >= numberOfItems()) return;
  // The menu closes before the selection changes and before the action is sent. Action handlers
  // therefore see it closed and see the new title.
  closeMenu();
  selectItemAtIndex(index);
  sendAction();
}

// Any press tries to open the menu; openMenu's checks decide whether it does.
void PopUpButton::mouseDown(const MouseEvent&) { openMenu(); }

bool PopUpButton::keyDown(const CGEvent& event) {
  switch (event.integerValueField(kCGKeyboardEventKeycode)) {
    case vk::Space:
    case vk::Return:
    case vk::UpArrow:
    // These four keys only open the menu; the highlight starts at the selection. Every other key
    // returns false so other handlers can take it.
    case vk::DownArrow: openMenu(); return true;
    default: return false;
  }
}

void PopUpButton::drawRect(Canvas& canvas, const Rect&) {
  const Rect b = bounds().insetBy(2, 2);
  // The face shows pressed for as long as the menu is visible.
  canvas.fillRoundedRect(b, 5, 5, isMenuOpen() ? kPressedFace : kFace);
  canvas.strokeRoundedRect(b.insetBy(0.5, 0.5), 5, 5, kEdge, 1);
  drawFocusRing(canvas, b, 5);
  const double h = 18;
  // A disabled button ignores titleColor_ and always uses the disabled ink.
  const Color ink = isEnabled() ? titleColor_.value_or(kInk) : kDisabledInk;
  // The title box stops 30 points short of the right edge, leaving room for the arrow drawn 20
  // points in from it.
  canvas.drawText(titleOfSelectedItem(), Rect(b.minX() + 8, b.midY() - h / 2, b.width() - 30, h), font(), ink,
                  TextAlignment::Left, true);
  // The arrow always uses the control's ink, whatever the title colour or enabled state.
  canvas.drawText("▾", Rect(b.maxX() - 20, b.midY() - h / 2, 16, h), font(), inkColor(), TextAlignment::Center, false);
}

}  // namespace platform

// A status menu opened as a pop-up menu window on the simulated desktop: it opens as a menu
// window kept on the screen, keys and the pointer move among its entries and open its submenu,
// choosing closes every window before the owner hears the entry, and a click outside, Escape or
// a disabled entry choose nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/desktop/popup_menu.h"
#include "platform/desktop/window.h"
#include "platform/exec/manual_executor.h"

using namespace platform;

namespace {

std::vector<StatusMenuEntry> sampleMenu() {
  std::vector<StatusMenuEntry> m;
  auto add = [&](int id, std::string title) -> StatusMenuEntry& {
    m.push_back({});
    m.back().id = id;
    m.back().title = std::move(title);
    return m.back();
  };
  add(1, "About");
  add(2, "").separator = true;
  auto& hidden = add(3, "Show Hidden");
  hidden.checkable = hidden.checked = true;
  hidden.keyText = "F5";
  add(4, "Disabled").enabled = false;
  auto& more = add(5, "More");
  more.submenu.push_back({});
  more.submenu.back().id = 6;
  more.submenu.back().title = "Inner";
  add(7, "Quit");
  return m;
}

class PopupMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = Desktop::create();
    desktop_->addScreen({1, Rect(0, 0, 800, 600), Rect(0, 0, 800, 580)});
    Desktop::setCurrent(desktop_);
  }
  void TearDown() override {
    menu_.reset();
    exec_.runUntilIdle();
    Desktop::setCurrent(nullptr);
  }
  void open(Point topLeft = {100, 500}) {
    menu_ = PopupMenu::open(
        sampleMenu(), topLeft, [this](int id) { chosen_.push_back(id); },
        [this] { closedWhileUp_ = desktop_->ownWindows().visibleWindows().size(), ++closes_; });
  }
  // A pointer event at the middle of the row, in the window's base space.
  MouseEvent atRow(Window& w, int row) {
    MouseEvent e;
    const double top = w.frame().height() - PopupMenu::kPadding;
    double y = top;
    const auto entries = sampleMenu();
    for (int i = 0; i < row; ++i)
      y -= entries[size_t(i)].separator ? PopupMenu::kSeparatorHeight : PopupMenu::kRowHeight;
    const double height = entries[size_t(row)].separator ? PopupMenu::kSeparatorHeight : PopupMenu::kRowHeight;
    e.locationInWindow = {20, y - height / 2};
    return e;
  }

  ManualExecutor exec_;
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<PopupMenu> menu_;
  std::vector<int> chosen_;
  std::optional<size_t> closedWhileUp_;
  int closes_ = 0;
};

TEST_F(PopupMenuTest, OpensAsAMenuWindowAtThePointKeptOnTheScreen) {
  open({100, 500});
  ASSERT_EQ(menu_->windows().size(), 1u);
  Window& w = *menu_->windows()[0];
  EXPECT_EQ(w.kind(), WindowKind::Menu);
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.frame().minX(), 100);
  EXPECT_EQ(w.frame().maxY(), 500);
  menu_->close();
  // Opened at the screen's bottom-right corner, it is moved up and left onto the screen.
  open({790, 5});
  Window& moved = *menu_->windows()[0];
  EXPECT_LE(moved.frame().maxX(), 800);
  EXPECT_GE(moved.frame().minY(), 0);
}

// A tray in an upright bar along a side of the screen: the menu opens beside the bar, on the side
// the screen has room, its top level with the icon's, or pushed up where the screen ends below. A
// bar of one icon is square: against a side edge alone it is upright, and the tray's own word
// (`told`) holds in a corner.
TEST_F(PopupMenuTest, OpenedBesideAnIconInAnUprightBarItLiesBesideTheBar) {
  const struct {
    const char* where;
    Rect bar, icon;
    bool right;
    std::optional<bool> told = std::nullopt;
  } cases[] = {
      {"a bar at the left edge, icon at its top", Rect(0, 480, 24, 120), Rect(0, 576, 24, 24), true},
      {"a bar at the left edge, icon at its bottom", Rect(0, 0, 24, 120), Rect(0, 0, 24, 24), true},
      {"a bar at the right edge", Rect(776, 480, 24, 120), Rect(776, 576, 24, 24), false},
      {"a one-icon bar in the middle of the left edge", Rect(0, 288, 24, 24), Rect(0, 288, 24, 24), true},
      {"a one-icon bar in the middle of the right edge", Rect(776, 288, 24, 24), Rect(776, 288, 24, 24), false},
      {"a one-icon bar at the top-left corner, told upright", Rect(0, 576, 24, 24), Rect(0, 576, 24, 24), true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    menu_ = PopupMenu::openBeside(
        sampleMenu(), c.icon, [](int) {}, {}, c.bar, c.told);
    ASSERT_EQ(menu_->windows().size(), 1u);
    const Rect f = menu_->windows()[0]->frame();
    if (c.right)
      EXPECT_EQ(f.minX(), c.bar.maxX());
    else
      EXPECT_EQ(f.maxX(), c.bar.minX());
    if (c.icon.maxY() - f.height() >= 0)
      EXPECT_EQ(f.maxY(), c.icon.maxY());
    else
      EXPECT_EQ(f.minY(), 0);
    EXPECT_FALSE(f.intersects(c.bar));
    menu_->close();
    exec_.runUntilIdle();
  }
}

// Opened for a tray icon, the menu hangs under the icon, or stands on it where the screen ends
// below, lined up with its left edge and moved sideways only as far as the screen asks. An icon
// smaller than the bar it sits in (a margin around it): the menu clears the whole bar.
TEST_F(PopupMenuTest, OpenedBesideAnIconItLiesUnderOrAboveTheIconInsideTheScreen) {
  const struct {
    const char* where;
    Rect icon;
    bool below;
    // The bar the icon sits in (none: not known), and which way the tray says it runs.
    Rect bar = Rect::null();
    std::optional<bool> told = std::nullopt;
  } cases[] = {
      {"a tray at the top-left", Rect(10, 576, 24, 24), true},
      {"a tray at the bottom-left", Rect(10, 0, 24, 24), false},
      {"a tray at the top-right corner", Rect(776, 576, 24, 24), true},
      {"a tray at the bottom-right corner", Rect(776, 0, 24, 24), false},
      {"an icon in the middle", Rect(400, 300, 24, 24), true},
      {"a one-icon bar in the middle of the top edge", Rect(388, 576, 24, 24), true, Rect(388, 576, 24, 24)},
      {"a one-icon bar at the top-left corner", Rect(0, 576, 24, 24), true, Rect(0, 576, 24, 24)},
      {"a one-icon bar at the left edge, told flat", Rect(0, 288, 24, 24), true, Rect(0, 288, 24, 24), false},
      {"a 22-pixel icon in a one-icon bar at the top-left corner", Rect(1, 577, 22, 22), true, Rect(0, 576, 24, 24)},
      {"a 22-pixel icon in a one-icon bar in the middle of the bottom edge", Rect(389, 1, 22, 22), false,
       Rect(388, 0, 24, 24)},
      {"a 22-pixel icon in a bar across the top", Rect(700, 577, 22, 22), true, Rect(680, 576, 120, 24)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    menu_ = PopupMenu::openBeside(
        sampleMenu(), c.icon, [](int) {}, {}, c.bar, c.told);
    ASSERT_EQ(menu_->windows().size(), 1u);
    const Rect f = menu_->windows()[0]->frame();
    const Rect against = c.bar.isNull() ? c.icon : c.bar;
    if (c.below)
      EXPECT_EQ(f.maxY(), against.minY());
    else
      EXPECT_EQ(f.minY(), against.maxY());
    EXPECT_GE(f.minX(), 0);
    EXPECT_LE(f.maxX(), 800);
    EXPECT_GE(f.minY(), 0);
    EXPECT_LE(f.maxY(), 600);
    // Lined up with the icon unless the screen's right edge pushes it back.
    if (c.icon.minX() + f.width() <= 800)
      EXPECT_EQ(f.minX(), c.icon.minX());
    else
      EXPECT_EQ(f.maxX(), 800);
    EXPECT_FALSE(f.intersects(c.icon));
    EXPECT_FALSE(f.intersects(c.bar));
    menu_->close();
    exec_.runUntilIdle();
  }
}

TEST_F(PopupMenuTest, KeysMoveSkippingSeparatorsAndDisabledEntriesAndReturnChooses) {
  open();
  struct Step {
    int key;
    int highlighted;
  };
  const Step steps[] = {{vk::DownArrow, 1}, {vk::DownArrow, 3}, {vk::DownArrow, 5}, {vk::DownArrow, 7},
                        {vk::DownArrow, 1}, {vk::UpArrow, 7},   {vk::UpArrow, 5}};
  for (const auto& s : steps) {
    EXPECT_TRUE(menu_->handleKey(s.key));
    EXPECT_EQ(menu_->highlighted(), s.highlighted);
  }
  // Right opens the submenu with its first entry lit; Left closes it again.
  menu_->handleKey(vk::RightArrow);
  ASSERT_EQ(menu_->windows().size(), 2u);
  EXPECT_EQ(menu_->highlighted(), 6);
  EXPECT_GE(menu_->windows()[1]->frame().minX(), menu_->windows()[0]->frame().maxX() - 2);
  menu_->handleKey(vk::LeftArrow);
  EXPECT_EQ(menu_->windows().size(), 1u);
  EXPECT_EQ(menu_->highlighted(), 5);
  // Return on the submenu's entry chooses it: every window is gone before the owner hears it.
  menu_->handleKey(vk::Return);
  menu_->handleKey(vk::Return);
  EXPECT_EQ(chosen_, std::vector<int>{6});
  EXPECT_EQ(closedWhileUp_, 0u);
  EXPECT_FALSE(menu_->isOpen());
  EXPECT_TRUE(desktop_->ownWindows().visibleWindows().empty());
}

TEST_F(PopupMenuTest, EscapeClosesTheSubmenuThenTheMenuChoosingNothing) {
  open();
  for (int i = 0; i < 3; ++i) menu_->handleKey(vk::DownArrow);
  menu_->handleKey(vk::Return);  // on "More": opens its submenu
  ASSERT_EQ(menu_->windows().size(), 2u);
  menu_->handleKey(vk::Escape);
  EXPECT_EQ(menu_->windows().size(), 1u);
  menu_->handleKey(vk::Escape);
  EXPECT_FALSE(menu_->isOpen());
  EXPECT_TRUE(chosen_.empty());
  EXPECT_EQ(closes_, 1);
  EXPECT_FALSE(menu_->handleKey(vk::Return));  // a closed menu takes no keys
}

TEST_F(PopupMenuTest, PointerChoosesEnabledEntriesAndAClickOutsideClosesEverything) {
  open();
  Window& w = *menu_->windows()[0];
  w.mouseUp(atRow(w, 3));  // the disabled entry: nothing
  w.mouseUp(atRow(w, 1));  // the separator: nothing
  EXPECT_TRUE(menu_->isOpen());
  EXPECT_TRUE(chosen_.empty());
  w.mouseMoved(atRow(w, 4));  // onto "More": its submenu opens
  ASSERT_EQ(menu_->windows().size(), 2u);
  w.mouseMoved(atRow(w, 5));  // onto "Quit": the submenu closes
  EXPECT_EQ(menu_->windows().size(), 1u);
  MouseEvent outside;
  outside.locationInWindow = {-40, 10};
  w.mouseDown(outside);
  EXPECT_FALSE(menu_->isOpen());
  EXPECT_TRUE(chosen_.empty());
  exec_.runUntilIdle();  // the windows that went are released now

  open();
  Window& again = *menu_->windows()[0];
  again.mouseDown(atRow(again, 2));
  again.mouseUp(atRow(again, 2));
  EXPECT_EQ(chosen_, std::vector<int>{3});
}

TEST_F(PopupMenuTest, DrawsItsEntriesWithTheirKeyEquivalents) {
  open();
  const Image picture = menu_->windows()[0]->render();
  ASSERT_TRUE(picture.isValid());
  // The key text's place at the right of "Show Hidden" holds ink, not only the background.
  Window& w = *menu_->windows()[0];
  const MouseEvent row = atRow(w, 2);
  const int y = int(w.frame().height() - row.locationInWindow.y);
  int inked = 0;
  for (int x = int(w.frame().width()) - 40; x < int(w.frame().width()) - 10; ++x)
    if (picture.pixel(x, y).red < 0.5) ++inked;
  EXPECT_GT(inked, 0);
}

}  // namespace

// The controls, driven as a person drives them on the simulated desktop: clicks at points of the
// window and keys, then what the control shows and which actions it sent.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/desktop/controls/button.h"
#include "platform/desktop/controls/color_well.h"
#include "platform/desktop/controls/number_field.h"
#include "platform/desktop/controls/popup_button.h"
#include "platform/desktop/alert_dialog.h"
#include "platform/desktop/canvas.h"
#include "platform/desktop/controls/toolbar.h"
#include "platform/desktop/controls/toolbar_pictures.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/tests/desktop_window_fixture.h"

using namespace platform;

namespace {

class DesktopControls : public kx_test::DesktopWindowFixture {
 protected:
  template <class T, class... Args>
  std::shared_ptr<T> add(Args&&... args) {
    auto control = std::make_shared<T>(std::forward<Args>(args)...);
    window_->contentView()->addSubview(control);
    control->setAction([this, c = control.get()] { actions_.push_back(c->identifier()); });
    return control;
  }
  void type(const std::string& keys) {
    for (char c : keys) {
      const CGKeyCode codes[] = {vk::Zero, vk::One, vk::Two,   vk::Three, vk::Four,
                                 vk::Five, vk::Six, vk::Seven, vk::Eight, vk::Nine};
      key(c == '.' ? CGKeyCode(47) : c == '-' ? CGKeyCode(27) : codes[c - '0']);
    }
  }

  std::vector<std::string> actions_;
};

TEST_F(DesktopControls, AButtonIsPressedByAClickOrByItsKeysAndNotWhenTheClickIsTakenBack) {
  auto button = add<Button>(Rect(10, 10, 100, 30), "Check Now");
  button->setIdentifier("b");
  clickAtScreen(middleOf(*button));
  EXPECT_EQ(actions_, std::vector<std::string>{"b"});
  // Pressed, then released off the button: a change of mind.
  pressAndRelease(middleOf(*button), {300, 300});
  EXPECT_EQ(actions_.size(), 1u);
  EXPECT_EQ(window_->firstResponder(), button.get());
  key(vk::Space);
  key(vk::Return);
  EXPECT_EQ(actions_.size(), 3u);
  button->setEnabled(false);
  clickAtScreen(middleOf(*button));
  key(vk::Space);
  EXPECT_EQ(actions_.size(), 3u);
}

TEST_F(DesktopControls, ACheckBoxFlipsThenTellsItsOwner) {
  auto box = add<CheckBox>(Rect(10, 10, 200, 22), "Live preview");
  bool seen = true;
  box->setAction([&] { seen = box->isOn(); });
  clickAtScreen(middleOf(*box));
  EXPECT_TRUE(box->isOn());
  EXPECT_TRUE(seen);
  key(vk::Space);
  EXPECT_FALSE(box->isOn());
  EXPECT_FALSE(seen);
  box->setOn(true);  // shown, not sent
  EXPECT_FALSE(seen);
}

TEST_F(DesktopControls, APopUpOpensAMenuWhoseClickedItemBecomesTheSelection) {
  auto popup = add<PopUpButton>(Rect(10, 200, 180, 26), std::vector<std::string>{"Active Screen", "Main Screen",
                                                                                 "Screen including mouse pointer"});
  popup->setIdentifier("p");
  popup->selectItemAtIndex(1);
  clickAtScreen(middleOf(*popup));
  ASSERT_TRUE(popup->isMenuOpen());
  // The menu is a window of its own, of the menu kind, in front; the selected item lies over
  // the button.
  ASSERT_FALSE(desktop_->ownWindows().visibleWindows().empty());
  EXPECT_EQ(desktop_->ownWindows().visibleWindows().front(), popup->menuWindow());
  EXPECT_EQ(popup->menuWindow()->kind(), WindowKind::Menu);
  EXPECT_TRUE(popup->menuItemFrameOnScreen(1).contains(middleOf(*popup)));
  EXPECT_TRUE(actions_.empty());
  clickAtScreen(middle(popup->menuItemFrameOnScreen(2)));
  EXPECT_FALSE(popup->isMenuOpen());
  EXPECT_EQ(popup->indexOfSelectedItem(), 2);
  EXPECT_EQ(popup->titleOfSelectedItem(), "Screen including mouse pointer");
  EXPECT_EQ(actions_, std::vector<std::string>{"p"});
}

TEST_F(DesktopControls, APopUpsMenuFollowsTheArrowsAndEscapeLeavesItUnchanged) {
  auto popup = add<PopUpButton>(Rect(10, 200, 180, 26), std::vector<std::string>{"A", "B", "C"});
  key(vk::Tab);
  ASSERT_EQ(window_->firstResponder(), popup.get());
  key(vk::Space);
  ASSERT_TRUE(popup->isMenuOpen());
  key(vk::Escape);
  EXPECT_FALSE(popup->isMenuOpen());
  EXPECT_EQ(popup->indexOfSelectedItem(), 0);
  EXPECT_TRUE(actions_.empty());
  key(vk::DownArrow);  // opens
  key(vk::DownArrow);
  key(vk::DownArrow);
  key(vk::DownArrow);  // stays on the last
  key(vk::Return);
  EXPECT_EQ(popup->indexOfSelectedItem(), 2);
  EXPECT_EQ(actions_.size(), 1u);
  // A press outside the open menu (a real windowing system sends it to the menu) closes it.
  popup->openMenu();
  Window* menu = popup->menuWindow();
  ASSERT_NE(menu, nullptr);
  menu->mouseDown(MouseEvent{kCGEventLeftMouseDown, {-50, -50}});
  EXPECT_FALSE(popup->isMenuOpen());
  EXPECT_EQ(actions_.size(), 1u);
}

TEST_F(DesktopControls, ANumberFieldKeepsTypedNumbersInItsRangeAndDropsWhatIsNoNumber) {
  auto field = add<NumberField>(Rect(10, 100, 90, 24));
  field->setRange(0, 100);
  field->setIncrement(1);
  field->setDoubleValue(20);
  EXPECT_EQ(field->stringValue(), "20");
  struct Case {
    std::string typed;
    double value;
    size_t actions;
  };
  const Case cases[] = {{"250", 100, 1}, {"2.5", 2.5, 2}, {"-7", 0, 3}, {"-", 0, 3}, {"1.2.3", 0, 3}, {"35", 35, 4}};
  for (const auto& c : cases) {
    clickAtScreen(middleOf(*field));  // takes the keys; what is typed replaces the text
    type(c.typed);
    EXPECT_EQ(field->stringValue(), c.typed);
    key(vk::Return);
    EXPECT_EQ(field->doubleValue(), c.value) << c.typed;
    EXPECT_EQ(actions_.size(), c.actions) << c.typed;
  }
  EXPECT_EQ(field->stringValue(), "35");
}

TEST_F(DesktopControls, ANumberFieldStepsWithItsArrowsAndTakesTypingWhenTheKeysMoveOn) {
  auto field = add<NumberField>(Rect(10, 100, 90, 24));
  auto other = add<Button>(Rect(10, 10, 90, 24), "Other");
  field->setRange(0, 1);
  field->setIncrement(0.05);
  field->setDoubleValue(0.9);
  const Rect up = field->convertRectToScreen(field->stepUpFrame());
  clickAtScreen(middle(up));
  EXPECT_EQ(field->stringValue(), "0.95");
  clickAtScreen(middle(up));
  clickAtScreen(middle(up));  // kept at the maximum
  EXPECT_EQ(field->doubleValue(), 1);
  key(vk::DownArrow);
  EXPECT_EQ(field->stringValue(), "0.95");
  // Typed, then Tab: the typing is taken as the keys move on.
  window_->makeFirstResponder(field.get());
  type(".5");
  key(vk::Tab);
  EXPECT_EQ(window_->firstResponder(), other.get());
  EXPECT_EQ(field->doubleValue(), 0.5);
  EXPECT_FALSE(field->isEditing());
}

// Each arrow takes a click anywhere on its 22 × 14 area (a field as tall as the preferences'
// own), not only at its middle; beside the stepper a click goes to the text.
TEST_F(DesktopControls, ANumberFieldsArrowsTakeClicksOverTheirWholeArea) {
  auto field = add<NumberField>(Rect(10, 100, 90, 28));
  field->setRange(0, 1000);
  field->setIncrement(1);
  field->setDoubleValue(500);
  const Rect up = field->convertRectToScreen(field->stepUpFrame());
  const Rect down = field->convertRectToScreen(field->stepDownFrame());
  EXPECT_EQ(up.minY(), down.maxY());  // one above the other, no gap between them
  struct Case {
    Point at;
    double value;
  };
  const Case cases[] = {
      {{up.minX() + 1, up.minY() + 1}, 501},     {{up.maxX() - 1, up.maxY() - 1}, 502},
      {{up.minX() + 1, up.maxY() - 1}, 503},     {{up.maxX() - 1, up.minY() + 1}, 504},
      {{down.minX() + 1, down.minY() + 1}, 503}, {{down.maxX() - 1, down.maxY() - 1}, 502},
      {{down.minX() - 2, up.minY() + 1}, 502},  // the text, not the stepper
  };
  for (const auto& c : cases) {
    clickAtScreen(c.at);
    EXPECT_EQ(field->doubleValue(), c.value) << c.at.x << "," << c.at.y;
  }
  EXPECT_GE(up.width(), 22);
  EXPECT_GE(up.height(), 14);
}

TEST_F(DesktopControls, AColourWellsChooserGivesItAColourAndAnOpacity) {
  auto well = add<ColorWell>(Rect(10, 250, 44, 24));
  well->setColor(Color{0, 0, 0, 0.8});
  clickAtScreen(middleOf(*well));
  ASSERT_TRUE(well->isChooserOpen());
  EXPECT_EQ(well->chooserWindow()->kind(), WindowKind::Menu);
  // The chooser lies on the screen, though the well sits near its top.
  const Rect chooser = well->chooserWindow()->frame();
  EXPECT_GE(chooser.minY(), 0);
  const int red = ColorWell::kChooserColumns;  // the first hue, after the greys
  clickAtScreen(middle(well->chooserColorFrameOnScreen(red)));
  EXPECT_EQ(well->color(), ColorWell::chooserColors()[size_t(red)].withAlpha(0.8));
  clickAtScreen(middle(well->chooserOpacityFrameOnScreen(0)));
  EXPECT_EQ(well->color().alpha, 1);
  EXPECT_EQ(actions_.size(), 2u);
  EXPECT_TRUE(well->isChooserOpen());  // picks show live; the chooser stays
  key(vk::Escape);
  EXPECT_FALSE(well->isChooserOpen());
  // The keys alone: Space opens, arrows move, Space picks, Return closes.
  window_->makeFirstResponder(well.get());
  key(vk::Space);
  ASSERT_TRUE(well->isChooserOpen());
  key(vk::RightArrow);
  key(vk::Space);
  key(vk::Return);
  EXPECT_FALSE(well->isChooserOpen());
  EXPECT_EQ(well->color(), ColorWell::chooserColors()[1]);
}

TEST_F(DesktopControls, AToolbarTellsWhichItemWasClickedAndFlexibleSpacePushesTheRestRight) {
  auto toolbar = std::make_shared<Toolbar>(Rect(0, 244, 400, Toolbar::kHeight));
  window_->contentView()->addSubview(toolbar);
  toolbar->setItems(
      {{"General", "General", {}}, {"Appearance", "Appearance", {}}, {"", "", {}, true}, {"Updates", "Updates", {}}});
  std::vector<std::string> clicked;
  toolbar->setOnItemClick([&](const std::string& id) { clicked.push_back(id); });
  auto onScreen = [&](const std::string& id) { return toolbar->convertRectToScreen(toolbar->itemFrame(id)); };
  clickAtScreen(middle(onScreen("Appearance")));
  pressAndRelease(middle(onScreen("General")), middle(onScreen("Updates")));  // taken back
  clickAtScreen(middle(onScreen("Updates")));
  EXPECT_EQ(clicked, (std::vector<std::string>{"Appearance", "Updates"}));
  EXPECT_NEAR(toolbar->itemFrame("Updates").maxX(), 390, 1);
  EXPECT_TRUE(toolbar->itemFrame("nothing").isNull());
}

// Each pane's item shows a picture of its own over its label, not a plain tile: many colours in
// its square, and no two items alike.
TEST_F(DesktopControls, AToolbarDrawsAPictureOfItsOwnForEachPaneItem) {
  auto toolbar = std::make_shared<Toolbar>(Rect(0, 244, 400, Toolbar::kHeight));
  window_->contentView()->addSubview(toolbar);
  const std::vector<std::string> names = {"NSImageNamePreferencesGeneral", "NSImageNameColorPanel", "shortcuts",
                                          "update"};
  std::vector<ToolbarItem> items;
  for (const auto& name : names) items.push_back({name, "Label", name});
  toolbar->setItems(items);
  const Image picture = window_->render();
  ASSERT_TRUE(picture.isValid());
  Canvas canvas(picture.pixelWidth(), picture.pixelHeight());
  canvas.setPixels(picture);
  // The pixels of the square above an item's label (top-left rows of the window's picture).
  auto square = [&](const std::string& id) {
    const Rect item = toolbar->itemFrame(id);
    std::vector<Color> pixels;
    const int left = int(item.midX()) - 12, top = int(300 - (244 + item.maxY())) + 4;
    for (int y = top; y < top + 24; ++y)
      for (int x = left; x < left + 24; ++x) pixels.push_back(canvas.pixel(x, y));
    return pixels;
  };
  auto key = [](const Color& c) { return int(c.red * 31) << 10 | int(c.green * 31) << 5 | int(c.blue * 31); };
  std::vector<std::vector<Color>> squares;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    squares.push_back(square(name));
    std::set<int> colours;
    for (const Color& c : squares.back()) colours.insert(key(c));
    EXPECT_GE(colours.size(), 6u) << "a plain tile, not a picture";
  }
  for (size_t a = 0; a < squares.size(); ++a)
    for (size_t b = a + 1; b < squares.size(); ++b) {
      int differing = 0;
      for (size_t i = 0; i < squares[a].size(); ++i) differing += key(squares[a][i]) != key(squares[b][i]);
      EXPECT_GT(differing, 60) << names[a] << " looks like " << names[b];
    }
  // A name without a picture of ours keeps the plain tile; label-only toolbars draw none.
  EXPECT_FALSE(drawToolbarPicture(canvas, "no-such-picture", Rect(0, 0, 28, 28)));
}

TEST_F(DesktopControls, TabGoesThroughTheEnabledControlsInOrder) {
  auto a = add<CheckBox>(Rect(10, 250, 100, 22), "A");
  auto b = add<PopUpButton>(Rect(10, 200, 100, 26), std::vector<std::string>{"x"});
  auto c = add<NumberField>(Rect(10, 150, 100, 24));
  auto d = add<Button>(Rect(10, 100, 100, 30), "D");
  b->setEnabled(false);
  std::vector<View*> order;
  for (int i = 0; i < 4; ++i) {
    key(vk::Tab);
    order.push_back(window_->firstResponder());
  }
  EXPECT_EQ(order, (std::vector<View*>{a.get(), c.get(), d.get(), a.get()}));
  key(vk::Tab, kCGEventFlagMaskShift);
  EXPECT_EQ(window_->firstResponder(), d.get());
}

// Every control draws through the one canvas: the window's picture shows them.
TEST_F(DesktopControls, TheWindowsPictureShowsItsControls) {
  auto box = add<CheckBox>(Rect(10, 10, 100, 22), "On");
  box->setOn(true);
  auto well = add<ColorWell>(Rect(200, 10, 44, 24));
  well->setColor(Color{1, 0, 0, 1});
  const Image picture = window_->render();
  ASSERT_TRUE(picture.isValid());
  Canvas canvas(picture.pixelWidth(), picture.pixelHeight());
  canvas.setPixels(picture);
  // The middle of the well's swatch is red; the ticked box is the accent colour.
  const Color swatch = canvas.pixel(222, 300 - 22);
  EXPECT_GT(swatch.red, 0.9);
  EXPECT_LT(swatch.green, 0.1);
  const Color tick = canvas.pixel(14, 276);
  EXPECT_LT(tick.red, 0.5);
  EXPECT_GT(tick.blue, 0.7);
}

// An alert's text in paragraphs: a line break starts a new one at the left margin, a blank line
// leaves a line's space between two (never a symbol for the break in the line).
TEST_F(DesktopControls, AnAlertsBlankLineSeparatesTwoParagraphs) {
  AlertDialog dialog(AlertContent{"Title", "First paragraph here.\n\nSecond paragraph here.", {"OK"}});
  dialog.show();
  const Image drawn = dialog.window().render();
  ASSERT_TRUE(drawn.isValid());
  const int width = drawn.pixelWidth();
  const int buttonsTop = int(dialog.window().frame().height() - dialog.buttonFrame(0).maxY());
  // The runs of rows with ink above the buttons, top down: their first and last row, and the
  // leftmost column inked in each.
  struct Band {
    int top, bottom, left;
  };
  std::vector<Band> bands;
  for (int y = 0; y < buttonsTop; ++y) {
    int left = -1;
    for (int x = 10; x < width - 10 && left < 0; ++x)
      if (drawn.pixel(x, y).red < 0.5) left = x;
    if (left < 0) continue;
    if (!bands.empty() && bands.back().bottom == y - 1) {
      bands.back().bottom = y;
      bands.back().left = std::min(bands.back().left, left);
    } else {
      bands.push_back({y, y, left});
    }
  }
  ASSERT_EQ(bands.size(), 3u) << "the title and two paragraphs, each a line of its own";
  const double line = Canvas(1, 1).measureText("Second paragraph here.", Font::systemFont(11)).height;
  EXPECT_GE(bands[2].top - bands[1].bottom, int(line)) << "no blank line between the paragraphs";
  EXPECT_NEAR(bands[2].left, bands[1].left, 1) << "the second paragraph does not start at the margin";
  dialog.answer(0);
}

// An alert's accessory view: a picture in a grey bezel under the texts, above the buttons, the
// dialog grown to hold it; drawn with the dialog.
TEST_F(DesktopControls, AnAlertsAccessoryPictureLiesUnderItsTextsInABezel) {
  Canvas green(200, 150);
  green.fillRect(Rect(0, 0, 200, 150), Color{0, 0.8, 0, 1});
  auto picture = std::make_shared<ImageView>(Rect(0, 0, 480, 150));
  picture->setImage(green.snapshot());
  picture->setImageFrameStyle(NSImageFrameGrayBezel);
  AlertContent content{"Information", "Turn the desktop's own shortcut off.", {"OK"}};
  content.accessoryView = picture;
  AlertDialog dialog(content);
  AlertDialog plain(AlertContent{"Information", "Turn the desktop's own shortcut off.", {"OK"}});
  EXPECT_EQ(plain.accessoryFrame(), Rect::null());
  const Rect a = dialog.accessoryFrame();
  EXPECT_EQ(a.size, (Size{480, 150}));
  EXPECT_GE(dialog.window().frame().width(), 480 + 2 * 20);
  EXPECT_EQ(dialog.window().frame().height(), plain.window().frame().height() + 12 + 150);
  EXPECT_GT(a.minY(), dialog.buttonFrame(0).maxY());
  dialog.show();
  const Image drawn = dialog.window().render();
  ASSERT_TRUE(drawn.isValid());
  const double h = dialog.window().frame().height();
  auto at = [&](double x, double y) { return drawn.pixel(int(x), int(h - y)); };
  // The picture in the middle, scaled to its own size; the bezel's dark top edge and the light
  // inside around the picture.
  const Color middle = at(a.midX(), a.midY());
  EXPECT_NEAR(middle.green, 0.8, 0.02);
  EXPECT_LT(middle.red, 0.05);
  EXPECT_NEAR(at(a.midX(), a.maxY() - 0.5).red, 0.55, 0.03);
  EXPECT_NEAR(at(a.minX() + 10, a.midY()).red, 0.86, 0.03);
  dialog.answer(0);
}

}  // namespace

// The preferences window driven as a person drives it on the simulated desktop: clicks at points
// of its controls and keys, then what the settings store holds.
#include <map>
#include <sstream>

#include "platform/desktop/controls/button.h"
#include "platform/desktop/controls/color_well.h"
#include "platform/desktop/controls/number_field.h"
#include "platform/desktop/controls/popup_button.h"
#include "platform/desktop/controls/toolbar.h"
#include "shell/preferences/panes.h"
#include "shell/preferences/preferences_window_controller.h"
#include "shell/common/shell_pages.h"
#include "shell/scenario.h"
#include "shell/scenario_player.h"
#include "shell/tests/shell_fixture.h"
#include "switcher/color_data.h"
#include "switcher/settings_keys.h"

using platform::Color;
using platform::Control;
using platform::Point;
using platform::Rect;

namespace {

// Builds a preferences window over four panes plus an empty slot, shows it on the fixture's
// simulated 800 × 600 desktop, and drives it only through synthetic mouse and key events.
class PreferencesControls : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // The window's top-left corner well inside the 800 × 600 screen, whatever pane it shows.
    store_->setObject(platform::Value("{100, 590}"), kPrefsFrameTopLeftKey);
    // With 1 stored, the General pane's pop-up opens on "Main Screen", which the scenario test
    // expects.
    store_->setInteger(1, keys::ShowOnScreen);  // as the launch writes it
    general_ = std::make_shared<GeneralPrefsViewController>();
    appearance_ = std::make_shared<AppearancePrefsViewController>(&desktop_->workspace(), &desktop_->windowServer(),
                                                                  &desktop_->screenLayout());
    // The update pane's check action only counts calls, so a test can see that "Check Now" ran it
    // exactly once.
    updates_ = std::make_shared<UpdatePrefsViewController>([this] { ++checks_; });
    controller_ = std::make_unique<HKPreferencesWindowController>(
        std::vector<HKPreferencesWindowController::PanePtr>{
            general_, appearance_, std::make_shared<ShortcutsViewController>([] {}), nullptr, updates_},
        "Preferences", &desktop_->screenLayout());
    // The window is shown before each test, so toolbar clicks and pane lookups always have a
    // window to hit.
    controller_->showWindow();
  }
  // The controller goes first, then the panes it held, all before the fixture's own teardown, so
  // nothing of the window outlives the fixture's desktop.
  void TearDown() override {
    controller_.reset();
    general_.reset();
    appearance_.reset();
    updates_.reset();
    ShellFixture::TearDown();
  }

  // Looks the identifier up in the pane shown now. When it is missing, it records a non-fatal
  // failure and hands back a static empty button, so the test can go on; clicks then land at the
  // middle of an empty rectangle.
  Control& control(const std::string& identifier) {
    Control* c = controller_->paneView() ? platform::findControl(*controller_->paneView(), identifier) : nullptr;
    if (!c) ADD_FAILURE() << "no control " << identifier;
    static platform::Button none(Rect(), "");
    return c ? *c : none;
  }
  template <class T>
  T& controlAs(const std::string& identifier) {
    auto* c = dynamic_cast<T*>(&control(identifier));
    EXPECT_NE(c, nullptr) << identifier;
    return *c;
  }
  // The centre of a rectangle, where every click in these tests lands.
  static Point middle(const Rect& r) { return {r.midX(), r.midY()}; }
  // A click at a global bottom-left point, sent as the hardware would (top-left coordinates).
  void clickAt(Point p) {
    // The y coordinate is flipped against the 600-point screen height: a bottom-left point at y =
    // 590 is sent at y = 10.
    desktop_->input().sendEvent(platform::CGEvent::mouse(platform::kCGEventLeftMouseDown, {p.x, 600 - p.y}));
    desktop_->input().sendEvent(platform::CGEvent::mouse(platform::kCGEventLeftMouseUp, {p.x, 600 - p.y}));
  }
  void click(const std::string& identifier) {
    const Control& c = control(identifier);
    clickAt(middle(c.convertRectToScreen(c.bounds())));
  }
  // Sends key down, then key up, both with the same modifier flags, as one press.
  void key(platform::CGKeyCode k, platform::CGEventFlags flags = 0) {
    desktop_->input().sendEvent(platform::CGEvent::keyboard(k, true, flags));
    desktop_->input().sendEvent(platform::CGEvent::keyboard(k, false, flags));
  }
  void type(const std::string& text) {
    const platform::CGKeyCode digits[] = {
        platform::vk::Zero, platform::vk::One, platform::vk::Two,   platform::vk::Three, platform::vk::Four,
        platform::vk::Five, platform::vk::Six, platform::vk::Seven, platform::vk::Eight, platform::vk::Nine};
    // Each character becomes one key press: digits map through the table, and '.' is sent as key
    // code 47. For example, ".35" sends 47, then Three, then Five.
    for (char c : text) key(c == '.' ? platform::CGKeyCode(47) : digits[c - '0']);
  }
  // Switches panes the way a person does, by clicking the toolbar item's middle, then fails if
  // that pane did not become the selection.
  void showPane(const std::string& identifier) {
    auto& toolbar = controller_->toolbar();
    clickAt(middle(toolbar.convertRectToScreen(toolbar.itemFrame(identifier))));
    ASSERT_EQ(controller_->selectedViewController()->viewIdentifier(), identifier);
  }

  // The panes are kept as shared pointers, so tests can reach them directly
  // (appearance_->updatePreview()) while the controller holds them too.
  std::shared_ptr<GeneralPrefsViewController> general_;
  std::shared_ptr<AppearancePrefsViewController> appearance_;
  std::shared_ptr<UpdatePrefsViewController> updates_;
  std::unique_ptr<HKPreferencesWindowController> controller_;
  int checks_ = 0;
};

// The same path a `--scenario` takes: its clickAt steps reach the pop-up, then its menu.
TEST_F(PreferencesControls, AScenarioChoosesTheScreenThroughThePopUpAndTheSettingIsWritten) {
  showPane("GeneralPreferences");
  auto& popup = controlAs<platform::PopUpButton>("showOnScreen");
  EXPECT_EQ(popup.titleOfSelectedItem(), "Main Screen");
  // Taken in bottom-left screen coordinates; the JSON below writes 600 − y, so the scenario's
  // clickAt points are top-left, like the hardware events.
  const Point button = middle(popup.convertRectToScreen(popup.bounds()));
  // The menu is opened only to measure where item 2 lies, then closed, so the scenario itself
  // starts from a closed pop-up and must open it with its first click.
  popup.openMenu();
  const Point item = middle(popup.menuItemFrameOnScreen(2));
  popup.closeMenu();
  std::ostringstream steps;
  steps << R"({"steps": [{"clickAt": [)" << button.x << ", " << 600 - button.y << R"(]}, {"clickAt": [)" << item.x
        << ", " << 600 - item.y << "]}]}";
  auto loaded = loadScenarioJSON(steps.str(), "t");
  ASSERT_TRUE(loaded) << loaded.errorMessage();
  std::ostringstream transcript;
  ScenarioPlayer player(desktop_, *loaded, transcript);
  player.playSynchronously();
  // Picking item 2 stores 2, just as the stored 1 showed "Main Screen".
  EXPECT_EQ(store_->integerForKey(keys::ShowOnScreen), 2);
  EXPECT_EQ(popup.titleOfSelectedItem(), "Screen including mouse pointer");
  EXPECT_FALSE(popup.isMenuOpen());
}

TEST_F(PreferencesControls, EveryResetOfTheAppearancePaneWritesItsDefaultAndShowsIt) {
  showPane("Appearance");
  struct Case {
    const char* button;
    const char* key;
    const char* control;
    std::optional<double> number;
    std::optional<Color> colour;
  };
  const Color white{1, 1, 1, 1}, black{0, 0, 0, 1};
  const Case cases[] = {
      {"resetSelectionBorder", keys::SelectionBorderWidth, "selectionBorderWidth", 2.5, {}},
      {"resetWindowBorder", keys::WindowBorderWidth, "windowBorderWidth", 3.0, {}},
      {"resetIconSpacing", keys::IconSpacing, "iconSpacing", 20.0, {}},
      {"resetWindowBorderColor", keys::WindowBorderColor, "windowBorderColor", {}, white},
      {"resetCaptionColor", keys::CaptionColor, "captionColor", {}, white},
      {"resetBorderColor", keys::BorderColor, "borderColor", {}, white},
      {"resetHighlightedColor", keys::HighlightedColor, "highlightedColor", {}, black},
      {"resetWindowColor", keys::WindowColor, "windowColor", {}, black},
  };
  // A value different from the default goes in first, so a reset button that wrote nothing would
  // fail the check.
  for (const auto& c : cases) {
    // Something else is stored first.
    if (c.number)
      store_->setFloat(7.5f, c.key);
    else
      setColorForKey(Color{0.2, 0.4, 0.6, 0.5}, c.key);
    click(c.button);
    if (c.number) {
      // Compared as float, because the setting is stored as a float; 2.5, 3 and 20 are exact
      // there.
      EXPECT_EQ(store_->floatForKey(c.key), float(*c.number)) << c.button;
      EXPECT_EQ(controlAs<platform::NumberField>(c.control).doubleValue(), *c.number) << c.button;
    } else {
      EXPECT_EQ(colorForKey(c.key), *c.colour) << c.button;
      EXPECT_EQ(controlAs<platform::ColorWell>(c.control).color(), *c.colour) << c.button;
    }
  }
}

TEST_F(PreferencesControls, ANumberTypedOutOfItsRangeIsKeptInsideItAndShownAsWritten) {
  store_->setFloat(20, keys::IconSpacing);
  showPane("Appearance");
  struct Case {
    const char* field;
    const char* key;
    std::string typed;
    float stored;
    const char* shown;
  };
  // Each field keeps to its range: icon spacing 250 becomes 100, window border 99 becomes 20,
  // transparency 7 becomes 1. The stored and shown values then agree, and ".35" reads back as
  // "0.35".
  const Case cases[] = {{"iconSpacing", keys::IconSpacing, "250", 100, "100"},
                        {"selectionBorderWidth", keys::SelectionBorderWidth, "2.5", 2.5f, "2.5"},
                        {"windowBorderWidth", keys::WindowBorderWidth, "99", 20, "20"},
                        {"windowTransparency", keys::WindowTransparecy, ".35", 0.35f, "0.35"},
                        {"windowTransparency", keys::WindowTransparecy, "7", 1, "1"}};
  for (const auto& c : cases) {
    click(c.field);
    type(c.typed);
    // Return commits the typed text to the store.
    key(platform::vk::Return);
    EXPECT_EQ(store_->floatForKey(c.key), c.stored) << c.field << " " << c.typed;
    EXPECT_EQ(controlAs<platform::NumberField>(c.field).stringValue(), c.shown) << c.field << " " << c.typed;
  }
  // Typed, then another pane: the typing is taken before the pane goes.
  click("iconSpacing");
  type("35");
  // No Return is pressed here: leaving the pane must commit the typed 35 by itself.
  showPane("Updates");
  EXPECT_EQ(store_->floatForKey(keys::IconSpacing), 35);
}

TEST_F(PreferencesControls, TabGoesThroughTheGeneralPanesControlsAndSpacePressesTheFocusedBox) {
  store_->setBool(false, keys::HideMenuBarIcon);
  store_->setInteger(2, keys::ShowOnScreen);
  showPane("Updates");
  showPane("GeneralPreferences");  // shows the settings as they stand now
  std::vector<std::string> order;
  // Five Tabs over the four controls wrap round to the pop-up again, which proves the order is a
  // cycle.
  for (int i = 0; i < 5; ++i) {
    key(platform::vk::Tab);
    auto* c = dynamic_cast<Control*>(controller_->window().firstResponder());
    order.push_back(c ? c->identifier() : "?");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"showOnScreen", "launchAtLogin", "hideMenuBarIcon",
                                             keys::DeminimizeWindows, "showOnScreen"}));
  // From the pop-up, two Shift-Tabs step back through the deminimize box to the menu bar icon box;
  // Space then turns it on from the false stored above.
  key(platform::vk::Tab, platform::kCGEventFlagMaskShift);
  key(platform::vk::Tab, platform::kCGEventFlagMaskShift);
  key(platform::vk::Space);
  EXPECT_TRUE(store_->boolForKey(keys::HideMenuBarIcon));
  // The keyboard alone works the pop-up: open, move, pick.
  key(platform::vk::Tab);
  key(platform::vk::Tab);
  ASSERT_EQ(controller_->window().firstResponder(), &control("showOnScreen"));
  // Space opens the menu on item 2 (the stored value), UpArrow moves to item 1, and Return picks
  // it, so 1 is stored.
  key(platform::vk::Space);
  key(platform::vk::UpArrow);
  key(platform::vk::Return);
  EXPECT_EQ(store_->integerForKey(keys::ShowOnScreen), 1);
}

TEST_F(PreferencesControls, AColourChosenInTheChooserIsStoredAsColourData) {
  setColorForKey(Color{0, 0, 0, 0.8}, keys::WindowColor);
  showPane("Appearance");
  auto& well = controlAs<platform::ColorWell>("windowColor");
  click("windowColor");
  ASSERT_TRUE(well.isChooserOpen());
  // Any swatch past the first kChooserColumns entries would do; the expectation below reads the
  // same index from chooserColors().
  const int index = platform::ColorWell::kChooserColumns + 5;
  clickAt(middle(well.chooserColorFrameOnScreen(index)));
  // The chosen swatch sets the colour, but the stored 0.8 alpha is kept.
  EXPECT_EQ(colorForKey(keys::WindowColor), platform::ColorWell::chooserColors()[size_t(index)].withAlpha(0.8));
  key(platform::vk::Escape);
  EXPECT_FALSE(well.isChooserOpen());
}

TEST_F(PreferencesControls, TheToolbarSwitchesPanesAndTheUpdatesPaneChecksAndWrites) {
  showPane("Updates");
  // The pane chosen is also written to the store under the selected-identifier key.
  EXPECT_EQ(store_->stringForKey(kPrefsSelectedIdentifierKey), "Updates");
  EXPECT_EQ(controller_->toolbar().selectedItemIdentifier(), "Updates");
  click("checkNow");
  EXPECT_EQ(checks_, 1);
  click("joinToBeta");  // the sign-up page, in the browser
  ASSERT_FALSE(desktop_->actionLog().actions().empty());
  EXPECT_EQ(desktop_->actionLog().actions().back().kind, platform::DesktopAction::Kind::OpenURL);
  EXPECT_EQ(desktop_->actionLog().actions().back().text, shell_pages::kBetaSignUp);
  store_->setBool(false, keys::UKUpdaterChecksForBetaUpdates);
  // The beta box's identifier is the settings key itself.
  click(keys::UKUpdaterChecksForBetaUpdates);
  EXPECT_TRUE(store_->boolForKey(keys::UKUpdaterChecksForBetaUpdates));
  // The pane without controls of its own shows its rows; the toolbar still leaves it.
  showPane("Shortcuts");
  // The pane view takes exactly the height its controller asks for, even for a pane without
  // controls of its own.
  EXPECT_EQ(controller_->paneView()->frame().size.height,
            controller_->selectedViewController()->viewFrame().size.height);
  showPane("Appearance");
  // The window's content is the toolbar over the pane, the window sized around both.
  EXPECT_EQ(controller_->window().frame().size.height,
            appearance_->viewFrame().size.height + platform::Toolbar::kHeight);
  // The top edge stays at 590, the top-left written in SetUp, while the height changes with each
  // pane.
  EXPECT_EQ(controller_->window().frame().maxY(), 590);
}

// Every setting a pane shows has its control there, and using the control writes the setting.
TEST_F(PreferencesControls, EveryCheckBoxSettingOfThePanesHasItsBoxWhichWritesIt) {
  struct Case {
    const char* pane;
    const char* key;
  };
  const Case cases[] = {{"GeneralPreferences", keys::HideMenuBarIcon},
                        {"GeneralPreferences", keys::DeminimizeWindows},
                        {"Appearance", keys::DrawBorder},
                        {"Appearance", keys::DrawWindowBorder},
                        {"Appearance", keys::SemitransparentIcons},
                        {"Appearance", keys::AppBadges},
                        {"Appearance", keys::ShowNumKeys},
                        {"Appearance", keys::HideCaptions},
                        {"Appearance", keys::DisableMouseHover},
                        {"Shortcuts", keys::UseTildeToWindowSwitch},
                        {"Shortcuts", keys::UseWToWindowSwitch},
                        {"Shortcuts", keys::ShiftEnabled},
                        {"Updates", keys::KSXEnableAutomaticChecks},
                        {"Updates", keys::KSCheckForUpdatesInBackground},
                        {"Updates", keys::UKUpdaterChecksForBetaUpdates}};
  // Only these four boxes have short identifiers; every other box is found under its settings key.
  const std::map<std::string, std::string> identifiers = {{keys::HideMenuBarIcon, "hideMenuBarIcon"},
                                                          {keys::DrawBorder, "drawBorder"},
                                                          {keys::DrawWindowBorder, "drawWindowBorder"},
                                                          {keys::UseTildeToWindowSwitch, "useTilde"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    store_->setBool(false, c.key);
    // Shown afresh, so the pane reads the settings as they stand.
    showPane(std::string(c.pane) == "Updates" ? "GeneralPreferences" : "Updates");
    showPane(c.pane);
    const auto named = identifiers.find(c.key);
    const std::string id = named == identifiers.end() ? c.key : named->second;
    auto& box = controlAs<platform::CheckBox>(id);
    EXPECT_FALSE(box.isOn());
    click(id);
    EXPECT_TRUE(store_->boolForKey(c.key));
    EXPECT_TRUE(box.isOn());
  }
}

TEST_F(PreferencesControls, TheBadgeSizePopUpShowsAndWritesTheBadgesSize) {
  store_->setInteger(2, keys::BadgesSize);
  showPane("Appearance");
  auto& popup = controlAs<platform::PopUpButton>("badgesSize");
  EXPECT_EQ(popup.itemTitles(), (std::vector<std::string>{"Small", "Medium", "Large"}));
  EXPECT_EQ(popup.titleOfSelectedItem(), "Large");
  click("badgesSize");
  ASSERT_TRUE(popup.isMenuOpen());
  clickAt(middle(popup.menuItemFrameOnScreen(1)));
  EXPECT_EQ(store_->integerForKey(keys::BadgesSize), 1);
  EXPECT_EQ(popup.titleOfSelectedItem(), "Medium");
  // The pane's controls all lie inside it, the new ones too.
  const Rect pane = controller_->paneView()->bounds();
  for (const char* id : {"badgesSize", keys::DisableMouseHover, "livePreview"}) {
    const Rect f = control(id).frame();
    EXPECT_TRUE(f.minX() >= 0 && f.minY() >= 0 && f.maxX() <= pane.maxX() && f.maxY() <= pane.maxY()) << id;
  }
}

TEST_F(PreferencesControls, TurningTheLivePreviewOffWritesItAndRemovesThePanelAtOnce) {
  store_->setBool(true, keys::LivePreview);
  showPane("Appearance");
  // Called directly so that the preview panel exists before the checks below.
  appearance_->updatePreview();
  ASSERT_NE(appearance_->previewWindow(), nullptr);
  // The preview panel shows without taking the window's keys.
  key(platform::vk::Tab);
  // Tab still finds a first responder, so showing the panel did not take keyboard focus from the
  // window.
  EXPECT_NE(controller_->window().firstResponder(), nullptr);
  click("livePreview");
  EXPECT_FALSE(store_->boolForKey(keys::LivePreview));
  // The panel is gone as soon as the box is turned off, without another call to updatePreview.
  EXPECT_EQ(appearance_->previewWindow(), nullptr);
  click("livePreview");
  EXPECT_TRUE(store_->boolForKey(keys::LivePreview));
}

}  // namespace

TEST_F(PreferencesControls, TheShortcutsInformationAlertSaysWhatToChangeWithOneButton) {
  // Earlier alerts are cleared, so the count below is this call's alone.
  clearShownAlerts();
  ShortcutsViewController shortcuts([] {});
  shortcuts.showInfo();
  ASSERT_EQ(shownAlerts().size(), 1u);
  const Alert& shown = shownAlerts().back();
  EXPECT_EQ(shown.messageText, "Information - Need to make special System Settings");
  EXPECT_EQ(shown.buttons, std::vector<std::string>{"OK"});
  EXPECT_NE(shown.informativeText.find("keyboard settings"), std::string::npos) << shown.informativeText;
  // Its picture of what to change, 300 × 234 points, drawn.
  ASSERT_TRUE(shown.picture);
  EXPECT_EQ(shown.picture->name, "special-settings");
  EXPECT_EQ(shown.picture->size, (platform::Size{300, 234}));
  ASSERT_TRUE(shown.picture->image.isValid());
  // The picture is drawn at one pixel per point: 300 pixels wide for 300 points.
  EXPECT_EQ(shown.picture->image.pixelWidth(), 300);
}

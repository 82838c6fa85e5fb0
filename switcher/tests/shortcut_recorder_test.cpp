// Validating recorded shortcuts, and the recorder control's flows with injected events.
#include <gtest/gtest.h>

#include "platform/desktop/hot_keys.h"
#include "platform/desktop/menu.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/shortcuts/hk_shortcut_validator.h"
#include "switcher/shortcuts/hk_shortcut_view.h"
#include "switcher/tests/switcher_fixture.h"

using namespace platform;

namespace {
// Each case builds an HKShortcut from a key code and modifier flags and expects isShortcutValid to
// return the given answer, printing key and flags on failure. Across the table, a letter alone or
// with only Shift and Option is refused, Control or Command makes it valid, and keys without a
// text pass even with no modifier.
TEST(ShortcutValidator, WhichCombinationsMayBeUsed) {
  HKShortcutValidator v;
  struct Case {
    int64_t key;
    uint64_t flags;
    bool valid;
  } cases[] = {
      {96, 0, true},                  // F5 alone
      {90, kShift, true},             // F20
      {vk::A, 0, false},              // A alone
      {vk::A, kShift, false},         // Shift-A
      {vk::A, kOpt, false},           // Option-A
      {vk::A, kOpt | kShift, false},  //
      {vk::Space, kOpt, true},        // Option-Space
      {vk::Escape, kOpt, true},       // Option-Escape
      {vk::A, kCtrl, true},           // Control-A
      {vk::A, kCmd, true},            // Command-A
  };
  for (const auto& c : cases)
    EXPECT_EQ(v.isShortcutValid(HKShortcut(c.key, c.flags)), c.valid) << c.key << " " << c.flags;
  // The override changes the answer for the Option-A case that the table just refused. The
  // validator is a local object, so the setting does not carry into other tests.
  v.setAllowAnyShortcutWithOptionModifier(true);
  EXPECT_TRUE(v.isShortcutValid(HKShortcut(vk::A, kOpt)));
}

// Moves each item into a fresh shared Menu in the given order. Items are taken by value so that a
// braced list can be moved from.
std::shared_ptr<Menu> menuWith(std::vector<MenuItem> items) {
  auto m = std::make_shared<Menu>();
  for (auto& i : items) m->addItem(std::move(i));
  return m;
}

TEST(ShortcutValidator, MenuCollisions) {
  HKShortcutValidator v;
  // Three submenus deep.
  auto deepest = menuWith({{"Plain", "", kCmd, nullptr}, {"Reload Everything", "r", kCmd | kOpt, nullptr}});
  // The fourth field of an item takes a submenu. "Reload Everything" sits three levels down (File,
  // More, Even more), so the search must descend through every nested submenu. File, More and
  // Plain carry kCmd with an empty key equivalent and must never match.
  auto menu = menuWith(
      {{"File", "", kCmd,
        menuWith({{"Open", "o", kCmd, nullptr}, {"More", "", kCmd, menuWith({{"Even more", "", kCmd, deepest}})}})},
       {"Quit Hard", "Q", kCmd, nullptr}});
  struct Case {
    int64_t key;
    uint64_t flags;
    bool taken;
    const char* title;
  } cases[] = {
      {vk::Q, kCmd | kShift, true, "Quit Hard"},  // an upper-case equivalent implies Shift
      {vk::Q, kCmd, false, ""},
      {vk::O, kCmd, true, "Open"},
      {vk::R, kCmd | kOpt, true, "Reload Everything"},
      {vk::R, kCmd, false, ""},
      // Keys without a text (F20) never match an item without a key equivalent.
      {90, kCmd, false, ""},
      {90, 0, false, ""},
  };
  // The explanation is preset to "untouched" so the check can prove the validator writes it only
  // for taken combinations and leaves it alone otherwise.
  for (const auto& c : cases) {
    std::string why = "untouched";
    EXPECT_EQ(v.isShortcutAlreadyTakenInMenu(HKShortcut(c.key, c.flags), menu.get(), &why), c.taken) << c.key;
    // The message quotes the item title between typographic single quotes.
    if (c.taken)
      EXPECT_EQ(why, std::string("This shortcut cannot be used because it is already used by the menu item \u2018") +
                         c.title + "\u2019.");
    else
      EXPECT_EQ(why, "untouched");
  }
  // A null explanation pointer must still yield the collision answer.
  EXPECT_TRUE(v.isShortcutAlreadyTakenInMenu(HKShortcut(vk::O, kCmd), menu.get(), nullptr));
}

// Loads a one-application desktop and swaps HKShortcutView's alert runner for one that collects
// alerts into alerts_, so refused combinations can be inspected instead of shown.
class RecorderTest : public SwitcherFixture {
 protected:
  void SetUp() override {
    SwitcherFixture::SetUp();
    load(appsJSON(1));
    // setAlertRunner returns the runner it replaces. That runner is kept so TearDown can put it
    // back before the lambda's captured this goes away.
    previous_ = HKShortcutView::setAlertRunner([this](const HKShortcutView::Alert& a) { alerts_.push_back(a); });
  }
  void TearDown() override {
    HKShortcutView::setAlertRunner(previous_);
    // Clears any main menu a test installed, so menu collisions do not carry into the next test.
    Menu::setMainMenu(nullptr);
    SwitcherFixture::TearDown();
  }
  // Sends a key-down through the static event monitor. The result is whether the recorder consumed
  // the event, and false lets it pass on.
  bool key(CGKeyCode k, CGEventFlags f) { return HKShortcutView::handleMonitoredEvent(CGEvent::keyboard(k, true, f)); }
  // Takes the flags first and the key second, the reverse of key().
  bool modifiers(CGEventFlags f, CGKeyCode k) {
    return HKShortcutView::handleMonitoredEvent(CGEvent::flagsChanged(f, k));
  }
  // Counts Beep actions in the fixture's desktop action log.
  size_t beeps() const { return actionsOf(DesktopAction::Kind::Beep).size(); }

  HKShortcutView::AlertRunner previous_;
  std::vector<HKShortcutView::Alert> alerts_;
};

TEST_F(RecorderTest, ShiftAloneShowsAPlaceholderAndShiftABeeps) {
  HKShortcutView view(Rect(0, 0, 160, 22));
  view.setRecording(true);
  // With no stored value the idle prompt is "Type Shortcut"; a view that already holds one shows
  // "Type New Shortcut" instead.
  EXPECT_EQ(view.contentForDrawing().title, "Type Shortcut");
  // A lone modifier is consumed and shown as a placeholder glyph, but it sets no value.
  EXPECT_TRUE(modifiers(kShift, vk::Shift));
  EXPECT_EQ(view.shortcutPlaceholder(), "\u21E7");
  EXPECT_EQ(view.contentForDrawing().title, "\u21E7");
  EXPECT_FALSE(view.shortcutValue());
  // Shift-A fails validation: one beep, recording continues, and the value stays empty.
  EXPECT_TRUE(key(vk::A, kShift));
  EXPECT_EQ(beeps(), 1u);
  EXPECT_TRUE(view.isRecording());
  EXPECT_FALSE(view.shortcutValue());
  // Adding Command makes the combination valid. Recording ends, the value is stored, the title
  // lists the modifier glyphs then the key, and the glyph becomes the delete mark.
  EXPECT_TRUE(key(vk::A, kCmd | kShift));
  EXPECT_FALSE(view.isRecording());
  ASSERT_TRUE(view.shortcutValue());
  EXPECT_EQ(*view.shortcutValue(), HKShortcut(vk::A, kCmd | kShift));
  EXPECT_EQ(view.contentForDrawing().title, "\u21E7\u2318A");
  EXPECT_EQ(view.contentForDrawing().glyph, "\u2715");
  EXPECT_EQ(view.announcements().back(), "Shortcut set");
}

TEST_F(RecorderTest, TabPassesEscapeKeepsDeleteClears) {
  HKShortcutView view(Rect(0, 0, 160, 22));
  view.setShortcutValue(HKShortcut::shortcutWithKeyCode(vk::W, kCmd | kOpt));
  view.setRecording(true);
  EXPECT_EQ(view.contentForDrawing().title, "Type New Shortcut");
  // Tab returns false, meaning it is not consumed.
  EXPECT_FALSE(key(vk::Tab, kShift));  // passes on, so focus can move
  EXPECT_TRUE(view.isRecording());
  // Escape ends recording and keeps the value set before it.
  EXPECT_TRUE(key(vk::Escape, 0));
  EXPECT_FALSE(view.isRecording());
  EXPECT_EQ(*view.shortcutValue(), HKShortcut(vk::W, kCmd | kOpt));
  view.setRecording(true);
  // Delete ends recording and empties the value.
  EXPECT_TRUE(key(vk::Delete, 0));
  EXPECT_FALSE(view.isRecording());
  EXPECT_FALSE(view.shortcutValue());
  EXPECT_EQ(view.announcements().back(), "Shortcut cleared");
  // Nothing is monitored once recording ends.
  EXPECT_FALSE(key(vk::A, kCmd));
  view.setRecording(true);
  // Command-Q is not consumed but still stops recording.
  EXPECT_FALSE(key(vk::Q, kCmd));  // Command-Q stops and quits
  EXPECT_FALSE(view.isRecording());
}

// Only one view records at a time. Starting a second view stops the first, the static
// lastRecordingView tracks the newest, and the key reaches only that view.
TEST_F(RecorderTest, ASecondRecorderStopsTheFirst) {
  HKShortcutView first(Rect(0, 0, 160, 22)), second(Rect(0, 30, 160, 22));
  first.setRecording(true);
  second.setRecording(true);
  EXPECT_FALSE(first.isRecording());
  EXPECT_TRUE(second.isRecording());
  EXPECT_EQ(HKShortcutView::lastRecordingView(), &second);
  EXPECT_TRUE(key(vk::B, kCtrl));
  EXPECT_FALSE(first.shortcutValue());
  ASSERT_TRUE(second.shortcutValue());
  // A disabled view does not start; its window resigning key stops a recording.
  first.setEnabled(false);
  first.setRecording(true);
  EXPECT_FALSE(first.isRecording());
  second.setRecording(true);
  second.windowDidResignKey();
  EXPECT_FALSE(second.isRecording());
}

TEST_F(RecorderTest, TakenCombinationsAreExplainedAndRecordingGoesOn) {
  // Each symbolic hot key lists a key, Carbon-style modifiers and an enabled flag. Only the
  // enabled Command-Space entry counts as taken.
  desktop_->hotKeyCenter().setSymbolicHotKeys({{vk::Space, cmdKey, true}, {vk::Space, cmdKey | optionKey, false}});
  auto menu = std::make_shared<Menu>();
  menu->addItem({"Preferences…", ",", kCmd, nullptr});
  Menu::setMainMenu(menu);
  HKShortcutView view(Rect(0, 0, 160, 22));
  view.setRecording(true);
  // Command-Space is consumed, raises one alert through the injected runner, and leaves recording
  // on.
  EXPECT_TRUE(key(vk::Space, kCmd));
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].messageText, "The key combination \u2318Space cannot be used");
  EXPECT_NE(alerts_[0].informativeText.find("system-wide keyboard shortcut"), std::string::npos);
  EXPECT_TRUE(view.isRecording());
  EXPECT_TRUE(key(43, kCmd));  // Command-, belongs to a menu item
  // The second alert names the menu item the combination belongs to.
  ASSERT_EQ(alerts_.size(), 2u);
  EXPECT_NE(alerts_[1].informativeText.find("Preferences…"), std::string::npos);
  // A disabled system shortcut is no collision.
  EXPECT_TRUE(key(vk::Space, kCmd | kOpt));
  EXPECT_EQ(alerts_.size(), 2u);
  // A valid combination ends recording without raising a new alert.
  EXPECT_FALSE(view.isRecording());
  EXPECT_EQ(*view.shortcutValue(), HKShortcut(vk::Space, kCmd | kOpt));
}

// Works on the shared validator and monitor, so it saves the program shortcut table here and
// restores both at the end.
TEST_F(RecorderTest, ACombinationAnotherOfTheProgramsShortcutsUsesIsRefusedByName) {
  auto& validator = HKShortcutValidator::sharedValidator();
  const auto before = validator.programShortcuts();
  // Each pair maps a defaults key to the name quoted in refusal messages.
  validator.setProgramShortcuts({{"WindowSwitchShortcutKey", "Switch windows"},
                                 {"ShowHiddenAppsKey", "Show hidden apps"},
                                 {"ShowAllAppsKey", "Show all apps"}});
  // The window switcher holds Control-H in the monitor; Show all apps has Control-G stored.
  auto* monitor = HKShortcutMonitor::sharedMonitor();
  // One collision source is a shortcut registered with the monitor; the other is a shortcut only
  // stored under a key. Both are refused by name.
  ASSERT_TRUE(monitor->registerShortcut(
      HKShortcut(vk::H, kCtrl), [] {}, "WindowSwitchShortcutKey"));
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(vk::G, kCtrl), "ShowAllAppsKey");
  HKShortcutView view(Rect(0, 0, 160, 22));
  view.setAssociatedUserDefaultsKey("ShowHiddenAppsKey");
  view.setRecording(true);
  EXPECT_TRUE(key(vk::H, kCtrl));
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].informativeText,
            "This shortcut cannot be used because it is already used by the shortcut \u2018Switch windows\u2019.");
  EXPECT_TRUE(key(vk::G, kCtrl));
  ASSERT_EQ(alerts_.size(), 2u);
  EXPECT_NE(alerts_[1].informativeText.find("\u2018Show all apps\u2019"), std::string::npos);
  EXPECT_TRUE(view.isRecording());
  // Refused combinations write nothing under the view's own key.
  EXPECT_FALSE(shortcutForKey("ShowHiddenAppsKey"));
  // A recorder may keep its own combination.
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(vk::Y, kCtrl), "ShowHiddenAppsKey");
  // Control-Y is stored under the view's own key, so recording it again is accepted with no alert.
  EXPECT_TRUE(key(vk::Y, kCtrl));
  EXPECT_EQ(alerts_.size(), 2u);
  EXPECT_FALSE(view.isRecording());
  // The recorder of Show all apps keeps Control-G, and may not take Control-Y.
  std::string why;
  // isShortcutAlreadyTakenByProgram skips the value stored under the asking key but checks every
  // other program shortcut, including the Control-Y just stored for Show hidden apps.
  EXPECT_FALSE(validator.isShortcutAlreadyTakenByProgram(HKShortcut(vk::G, kCtrl), "ShowAllAppsKey", &why));
  EXPECT_TRUE(validator.isShortcutAlreadyTakenByProgram(HKShortcut(vk::Y, kCtrl), "ShowAllAppsKey", &why));
  EXPECT_NE(why.find("\u2018Show hidden apps\u2019"), std::string::npos) << why;
  // Restores the shared state changed at the start of this test.
  HKShortcutMonitor::resetSharedMonitor();
  validator.setProgramShortcuts(before);
}

TEST_F(RecorderTest, ClicksInTheHintArea) {
  HKShortcutView view(Rect(0, 0, 160, 22));
  const Point inShortcut{40, 10}, inHint{150, 10};
  // In a 160-point-wide view, x 150 falls in the hint rect at the right end and x 40 does not.
  EXPECT_TRUE(view.locationInHintRect(inHint));
  EXPECT_FALSE(view.locationInHintRect(inShortcut));
  view.clickAt(inHint);  // no shortcut: anywhere starts recording
  EXPECT_TRUE(view.isRecording());
  // While recording, hinting makes the title read "Cancel".
  view.setHinting(true);
  EXPECT_EQ(view.contentForDrawing().title, "Cancel");
  view.clickAt(inShortcut);  // recording: elsewhere does nothing
  EXPECT_TRUE(view.isRecording());
  view.clickAt(inHint);  // the hint area cancels
  EXPECT_FALSE(view.isRecording());
  view.setHinting(false);
  view.setShortcutValue(HKShortcut::shortcutWithKeyCode(vk::W, kCmd | kOpt));
  // The second tool tip covers the delete area once a value exists.
  ASSERT_EQ(view.toolTips().size(), 2u);
  EXPECT_EQ(view.toolTips()[1].text, "Delete shortcut");
  // With the delete button hidden, the hint area does not clear: it records like the rest.
  view.setShowsDeleteButton(false);
  EXPECT_EQ(view.contentForDrawing().glyph, "");
  view.clickAt(inHint);
  EXPECT_TRUE(view.isRecording());
  ASSERT_TRUE(view.shortcutValue());
  // Escape ends this recording, and the value is kept for the next step.
  key(vk::Escape, 0);
  // With it shown, the hint area clears.
  view.setShowsDeleteButton(true);
  view.clickAt(inHint);
  EXPECT_FALSE(view.shortcutValue());
  EXPECT_FALSE(view.isRecording());
}

// A view bound to a defaults key writes recorded values to the store and follows later changes to
// it.
TEST_F(RecorderTest, BoundViewStoresTheArchiveAndNothingWhenCleared) {
  HKShortcutView view(Rect(0, 0, 160, 22));
  view.setAssociatedUserDefaultsKey("WindowSwitchShortcutKey");
  EXPECT_EQ(view.associatedUserDefaultsKey(), "WindowSwitchShortcutKey");
  view.setRecording(true);
  // The recorded combination lands in the store under the bound key.
  key(vk::W, kCmd | kOpt);
  ASSERT_TRUE(shortcutForKey("WindowSwitchShortcutKey"));
  EXPECT_EQ(*shortcutForKey("WindowSwitchShortcutKey"), HKShortcut(vk::W, kCmd | kOpt));
  // A change of the stored value shows in the view.
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(vk::E, kCtrl), "WindowSwitchShortcutKey");
  EXPECT_EQ(*view.shortcutValue(), HKShortcut(vk::E, kCtrl));
  view.setRecording(true);
  // Clearing removes the key from the store entirely instead of storing an empty value, and the
  // accessibility label switches to the empty form.
  key(vk::Delete, 0);
  EXPECT_FALSE(store_->containsKey("WindowSwitchShortcutKey"));
  EXPECT_EQ(view.accessibilityLabel(), "Empty keyboard shortcut");
}

TEST_F(RecorderTest, DrawsEachStateWithTheOffscreenRenderer) {
  HKShortcutView view(Rect(0, 0, 160, 22));
  // Renders into a fresh 160x22 offscreen canvas and returns a snapshot, so states can be compared
  // pixel by pixel.
  auto draw = [&] {
    Canvas canvas(160, 22);
    view.display(canvas);
    return canvas.snapshot();
  };
  const Image idle = draw();
  view.setRecording(true);
  const Image recording = draw();
  // Recording must change at least one of two sampled pixels, the centre or the left edge.
  EXPECT_TRUE(recording.pixel(80, 11) != idle.pixel(80, 11) || recording.pixel(5, 11) != idle.pixel(5, 11));
  // Every style from 0 to 3 must render a valid image. The loop leaves style 3 in place for the
  // width check.
  for (int style = 0; style <= 3; ++style) {
    view.setStyle(style);
    EXPECT_TRUE(draw().isValid());
  }
  EXPECT_EQ(view.hintWidth(), 15);  // style 3: font size - 11 - 8 + 23
}
}  // namespace

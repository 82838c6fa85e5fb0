// The window switcher on the simulated desktop: its hot key opens the panel and moves the
// selection, arrows wrap, releasing the hot key's modifiers raises the chosen window and brings
// its application forward with that window only; the hot key follows the settings.
#include <gtest/gtest.h>

#include "platform/desktop/hot_keys.h"
#include "platform/exec/manual_executor.h"
#include "switcher/settings_keys.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/tests/switcher_fixture.h"
#include "switcher/window_switcher_manager.h"

using namespace platform;
using Kind = DesktopAction::Kind;

namespace {
constexpr CGEventFlags kOption = kCGEventFlagMaskAlternate;
constexpr CGEventFlags kCommand = kCGEventFlagMaskCommand;

// Each test drives the switcher through the shared manager and the shared shortcut monitor.
class WindowSwitcherTest : public SwitcherFixture {
 protected:
  void TearDown() override {
    // The manager is reset before the monitor so that its destructor can still unregister its hot
    // key with that monitor.
    WindowSwitcherManager::resetSharedInstance();
    HKShortcutMonitor::resetSharedMonitor();
    SwitcherFixture::TearDown();
  }
  WindowSwitcherManager& start(const std::string& json) {
    load(json);
    auto& m = WindowSwitcherManager::sharedInstance();
    m.initWindowSwitcher();
    return m;
  }
  WindowSwitcherController& panel() { return WindowSwitcherManager::sharedInstance().windowSwitcherController(); }
  // A key press while holding `held`, with the hot-key actions run from the main queue.
  void hold(CGEventFlags f) {
    // The flags change alone also reaches the panel, so releasing every modifier here makes it
    // switch.
    flags(f);
    exec_.runUntilIdle();
  }
  void pressHeld(CGKeyCode key, CGEventFlags held) {
    press(key, held);
    exec_.runUntilIdle();
  }
  int64_t row() { return panel().tableView().selectedRow(); }
  // The first entry is the frontmost window; raising a window puts its number first.
  std::vector<uint32_t> windowOrder() const {
    std::vector<uint32_t> out;
    for (const auto& w : desktop_->windowServer().windowList(kCGWindowListOptionAll)) out.push_back(w.number);
    return out;
  }
  ManualExecutor exec_;
};

TEST_F(WindowSwitcherTest, FirstPressLandsOnTheWindowBehindTheFrontOne) {
  start(appsJSON(3));
  hold(kOption);
  pressHeld(vk::Tab, kOption);
  ASSERT_TRUE(panel().window().isVisible());
  EXPECT_EQ(panel().tableView().numberOfRows(), 3u);
  // Opening selects row 0, and the same activation then moves the selection down to row 1.
  EXPECT_EQ(row(), 1);
  EXPECT_EQ(panel().objectValue("AppName", 1), "App1");
  EXPECT_EQ(panel().objectValue("WindowName", 1), "W1");
  pressHeld(vk::Tab, kOption);
  EXPECT_EQ(row(), 2);
  // The log is cleared so that only the actions caused by the release are counted.
  desktop_->actionLog().clearActions();
  // With every modifier released, the flags-changed handler switches to row 2, which is window 3
  // of process 103.
  hold(0);
  EXPECT_FALSE(panel().window().isVisible());
  ASSERT_EQ(actionsOf(Kind::PerformAction).size(), 1u);
  EXPECT_EQ(actionsOf(Kind::PerformAction)[0].text, "AXRaise");
  EXPECT_EQ(actionsOf(Kind::PerformAction)[0].pid, 103);
  ASSERT_EQ(actionsOf(Kind::SetFrontProcess).size(), 1u);
  EXPECT_EQ(actionsOf(Kind::SetFrontProcess)[0].value, 1u);  // front window only
  EXPECT_EQ(desktop_->workspace().frontmostApplication()->processIdentifier(), 103);
  EXPECT_EQ(windowOrder().front(), 3u);
}

TEST_F(WindowSwitcherTest, WithOneWindowTheFirstPressStaysOnItAndReleaseRaisesIt) {
  start(appsJSON(1));
  hold(kOption);
  pressHeld(vk::Tab, kOption);
  // With one window the move down wraps: (0 + 1) % 1 = 0.
  EXPECT_EQ(row(), 0);
  hold(0);
  ASSERT_EQ(actionsOf(Kind::PerformAction).size(), 1u);
  EXPECT_EQ(actionsOf(Kind::PerformAction)[0].pid, 101);
}

TEST_F(WindowSwitcherTest, WithCommandShiftReleasingOnlyShiftDoesNotSwitch) {
  load(appsJSON(3));
  set(keys::WindowKeyIndex, int64_t(2));
  // Index 2 selects the default branch, which reads the shortcut stored under this key.
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(vk::D, kCommand | kShift), keys::WindowSwitchShortcutKey);
  WindowSwitcherManager::sharedInstance().initWindowSwitcher();
  hold(kCommand | kShift);
  pressHeld(vk::D, kCommand | kShift);
  ASSERT_TRUE(panel().window().isVisible());
  // Row 1 belongs to process 102, which becomes frontmost at the final release.
  EXPECT_EQ(row(), 1);
  // Command is still among the shortcut's modifiers, so neither key-down nor flags-changed
  // switches.
  hold(kCommand);  // Shift released, Command still held
  EXPECT_TRUE(panel().window().isVisible());
  EXPECT_TRUE(actionsOf(Kind::PerformAction).empty());
  hold(0);
  EXPECT_FALSE(panel().window().isVisible());
  EXPECT_EQ(desktop_->workspace().frontmostApplication()->processIdentifier(), 102);
}

TEST_F(WindowSwitcherTest, ArrowsWrapAtBothEnds) {
  start(appsJSON(3));
  hold(kOption);
  pressHeld(vk::Tab, kOption);
  ASSERT_EQ(row(), 1);
  // Down and Right move forward, and Up and Left move back; both wrap at the ends of the three
  // rows.
  pressHeld(vk::DownArrow, kOption);
  EXPECT_EQ(row(), 2);
  pressHeld(vk::DownArrow, kOption);
  EXPECT_EQ(row(), 0);
  pressHeld(vk::UpArrow, kOption);
  EXPECT_EQ(row(), 2);
  pressHeld(vk::LeftArrow, kOption);
  EXPECT_EQ(row(), 1);
  pressHeld(vk::RightArrow, kOption);
  EXPECT_EQ(row(), 2);
  // Return switches to row 2, so process 103 comes to the front.
  pressHeld(vk::Return, kOption);
  EXPECT_FALSE(panel().window().isVisible());
  EXPECT_EQ(desktop_->workspace().frontmostApplication()->processIdentifier(), 103);
}

TEST_F(WindowSwitcherTest, EscapeClosesAndGivesTheFocusBackToTheFrontWindow) {
  start(appsJSON(3));
  hold(kOption);
  pressHeld(vk::Tab, kOption);
  // Escape without Control closes the panel and switches back to row 0, the window of process 101.
  pressHeld(vk::Escape, kOption);
  EXPECT_FALSE(panel().window().isVisible());
  ASSERT_EQ(actionsOf(Kind::PerformAction).size(), 1u);
  EXPECT_EQ(actionsOf(Kind::PerformAction)[0].pid, 101);
}

TEST_F(WindowSwitcherTest, PanelHeightIsCappedByTheUsableScreen) {
  const std::string screen =
      R"({"screens": [{"frame": [0, 0, 1440, 1000], "visibleFrame": [0, 30, 1440, 900]}], "applications": [)";
  std::string apps = appsJSON(30);
  // The first 17 characters up to and including `"applications": [` are replaced, which swaps in a
  // screen whose usable height is 900.
  apps.replace(0, apps.find("\"applications\": [") + 17, screen);
  start(apps);
  hold(kOption);
  pressHeld(vk::Tab, kOption);
  // 30 rows of 34 points come to 1020 points, which is not below 900, so the content height is 900
  // - 68 = 832 and the frame is 832 + 40.
  EXPECT_EQ(panel().getContentSize().height, 832);  // 30 rows of 34 do not fit in 900: 900 - 68
  EXPECT_EQ(panel().window().frame().height(), 872);
  // 800 points wide, centred on a 1440-point screen, gives a middle at 720.
  EXPECT_EQ(panel().window().frame().width(), 800);
  // Centred on its screen.
  EXPECT_EQ(panel().window().frame().midX(), 720);
  // Moving down the list scrolls the selection into view.
  for (int i = 0; i < 27; ++i) pressHeld(vk::DownArrow, kOption);
  EXPECT_EQ(row(), 28);
  EXPECT_GT(panel().tableView().scrollOffset(), 0);
  hold(0);
}

TEST_F(WindowSwitcherTest, FewWindowsGiveRowsTimesThirtyFourAndFullScreenModeTheScreen) {
  start(appsJSON(3));
  hold(kOption);
  pressHeld(vk::Tab, kOption);
  // Three rows of 34 fit the usable height, so the panel is 102 + 40 high.
  EXPECT_EQ(panel().window().frame().height(), 3 * 34 + 40);
  hold(0);
  set(keys::FullScreenMode, true);
  hold(kOption);
  pressHeld(vk::Tab, kOption);
  EXPECT_EQ(panel().window().frame().height(), 900 + 40);
  EXPECT_EQ(panel().window().frame().width(), 1440);
  hold(0);
}

TEST_F(WindowSwitcherTest, ChosenWindowComesForwardAloneWithItsApplication) {
  // App0 has two windows (2 in front of 3); App1's window 1 is in front of both.
  start(R"({"screens": [{"frame": [0, 0, 1440, 900], "visibleFrame": [0, 70, 1440, 808]}],
    "applications": [{"pid": 101, "name": "App0"}, {"pid": 102, "name": "App1"}],
    "windows": [{"number": 1, "owner": 102, "title": "B", "bounds": [0, 0, 300, 300]},
                {"number": 2, "owner": 101, "title": "A1", "bounds": [0, 0, 300, 300]},
                {"number": 3, "owner": 101, "title": "A2", "bounds": [0, 0, 300, 300]}],
    "order": [102, 101]})");
  hold(kOption);
  pressHeld(vk::Tab, kOption);
  pressHeld(vk::Tab, kOption);
  // After two presses the selection is the third entry (B, A1, A2), which is window 3.
  ASSERT_EQ(panel().objectValue("WindowName", static_cast<size_t>(row())), "A2");
  hold(0);
  EXPECT_EQ(desktop_->workspace().frontmostApplication()->processIdentifier(), 101);
  // A2 in front; A1 stays behind B: only the chosen window came forward.
  EXPECT_EQ(windowOrder(), (std::vector<uint32_t>{3, 1, 2}));
}

TEST_F(WindowSwitcherTest, ListsOnlyOnScreenOpaqueNormalWindowsAndEqualTitlesTwice) {
  start(R"({"screens": [{"frame": [0, 0, 1440, 900], "visibleFrame": [0, 70, 1440, 808]}],
    "applications": [{"pid": 101, "name": "App0"}, {"pid": 102, "name": "App1", "hidden": true}],
    "windows": [{"number": 1, "owner": 101, "title": "Same", "bounds": [0, 0, 300, 300]},
                {"number": 2, "owner": 101, "title": "Same", "bounds": [0, 0, 300, 300]},
                {"number": 3, "owner": 101, "title": "Faint", "alpha": 0.99, "bounds": [0, 0, 300, 300]},
                {"number": 4, "owner": 101, "title": "Palette", "layer": 3, "bounds": [0, 0, 300, 300]},
                {"number": 5, "owner": 101, "title": "Down", "minimized": true, "bounds": [0, 0, 300, 300]},
                {"number": 6, "owner": 102, "title": "Hidden", "bounds": [0, 0, 300, 300]}]})");
  WindowManager list(WindowManager::facetsOf(desktop_.get()));
  list.reloadWindowList();
  // Only the two "Same" windows are listed: the faint, palette, minimized and hidden-application
  // windows are all left out.
  ASSERT_EQ(list.windowsCount(), 2u);
  EXPECT_EQ(list.windowAtIndex(0)->name, "Same");
  EXPECT_EQ(list.windowAtIndex(1)->name, "Same");
  // Equal titles still give two separate entries, each with its own accessibility element.
  EXPECT_NE(list.windowAtIndex(0)->accessibilityElement, list.windowAtIndex(1)->accessibilityElement);
  // Every window, on screen or not, that has an accessibility window (normal layer, opaque).
  EXPECT_EQ(list.visibleWindowsMostRecentFirst().size(), 4u);
}

TEST_F(WindowSwitcherTest, HotKeyFollowsTheEnableFlagAndTheChosenKey) {
  auto& m = start(appsJSON(2));
  auto& hk = desktop_->hotKeyCenter();
  // The flag reads true because initWindowSwitcher wrote it.
  EXPECT_TRUE(m.windowSwitchEnabled());  // written at first launch
  EXPECT_EQ(hk.registrationCount(vk::Tab, optionKey), 1u);
  m.setEnabbleDisableValue(false);
  // Disabling unregisters the hot key; the toggle that follows enables it again.
  EXPECT_EQ(hk.registrationCount(), 0u);
  m.setEnabbleDisable();
  EXPECT_EQ(hk.registrationCount(vk::Tab, optionKey), 1u);
  set(keys::WindowKeyIndex, int64_t(0));
  // Changing the index re-registers through the settings observer: Control-Tab replaces
  // Option-Tab.
  EXPECT_EQ(hk.registrationCount(vk::Tab, optionKey), 0u);
  EXPECT_EQ(hk.registrationCount(vk::Tab, controlKey), 1u);
  // A recorded shortcut chosen but none stored: nothing is registered.
  set(keys::WindowKeyIndex, int64_t(-1));
  EXPECT_EQ(hk.registrationCount(), 0u);
  // Storing a shortcut fires the observer, and with index -1 that shortcut is registered.
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(vk::W, kCommand | kOption), keys::WindowSwitchShortcutKey);
  EXPECT_EQ(hk.registrationCount(vk::W, cmdKey | optionKey), 1u);
  // The shell runs the set-up twice: one registration remains, and it opens the panel.
  m.initWindowSwitcher();
  EXPECT_EQ(hk.registrationCount(), 1u);
  hold(kCommand | kOption);
  pressHeld(vk::W, kCommand | kOption);
  EXPECT_TRUE(panel().window().isVisible());
  hold(0);
  // Removing the observers stops later setting changes from re-registering.
  m.onTerminate();
}

TEST_F(WindowSwitcherTest, FirstLaunchDefaultsAndSettersBeforeTheSetUp) {
  load(appsJSON(2));
  // A manager made directly, not the shared one, whose defaults are not bound yet.
  WindowSwitcherManager manager;
  EXPECT_FALSE(manager.windowSwitchEnabled());  // no set-up yet
  manager.setEnabbleDisableValue(true);
  manager.setEnabbleDisable();
  // Before the set-up the setters return early and write nothing.
  EXPECT_FALSE(store_->containsKey(keys::WindowSwitchEnabled));
  manager.initWindowSwitcher();
  EXPECT_TRUE(store_->persistentDomain().count(keys::WindowSwitchEnabled));
  EXPECT_FALSE(store_->persistentDomain().count(keys::WindowKeyIndex));  // registered, not written
  // The index reads the registered default 1, which chooses Option-Tab.
  EXPECT_EQ(store_->integerForKey(keys::WindowKeyIndex), 1);
  EXPECT_EQ(*manager.registeredShortcut(), HKShortcut(vk::Tab, kOption));
  manager.onTerminate();
}

TEST_F(WindowSwitcherTest, WithoutAccessibilityTheHotKeyOnlyAsksForIt) {
  start(appsJSON(2));
  desktop_->setProcessTrusted(false);
  const size_t before = panel().accessibilityPromptCount();
  hold(kOption);
  pressHeld(vk::Tab, kOption);
  // Without trust the hot key counts one more prompt and leaves the panel closed.
  EXPECT_FALSE(panel().window().isVisible());
  EXPECT_EQ(panel().accessibilityPromptCount(), before + 1);
}

TEST_F(WindowSwitcherTest, DarkThemeAndSecondColumnHiddenByStyle) {
  set(keys::ThemeIndex, int64_t(1));
  set(keys::StyleIndex, int64_t(1));
  start(appsJSON(3));
  hold(kOption);
  pressHeld(vk::Tab, kOption);
  EXPECT_TRUE(panel().isDark());
  // Style 1 hides column 1, the application name.
  EXPECT_TRUE(panel().tableView().isColumnHidden(1));
  const Image picture = panel().window().render();
  EXPECT_EQ(picture.pixelWidth(), 800);
  // The rendered image has the panel's size: 800 by 3 * 34 + 40.
  EXPECT_EQ(picture.pixelHeight(), 3 * 34 + 40);
  hold(0);
}
}  // namespace

// The Shortcuts pane against a real X server whose window manager binds Alt+Tab (as stock openbox
// does), or where another client holds a combination: a new choice of "Switch applications with"
// or "Switch windows with" is grabbed at once and the old one let go; a choice the server refuses
// is said at once in an alert, naming the combination and blaming no one in particular, and not
// kept: the pop-up and the settings go back to the earlier key, which keeps working (one refused
// from the launch on is red for as long as it is refused); a shortcut recorder refuses a
// combination another program holds as it refuses one of the program's own.
#include <sstream>

#include <xcb/xcb.h>

#include "platform/desktop/controls/popup_button.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/exec/manual_executor.h"
#include "shell/app_delegate.h"
#include "shell/common/alert.h"
#include "shell/preferences/panes.h"
#include "shell/common/switcher_trigger.h"
#include "switcher/settings_keys.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/shortcuts/hk_shortcut_view.h"
#include "switcher/window_switcher_manager.h"

using namespace platform;

namespace {

class SwitcherKeyOnX11 : public X11Fixture {
 protected:
  SwitcherKeyOnX11() { windowManagerKeys_ = "<keybind key=\"A-Tab\"><action name=\"NextWindow\"/></keybind>"; }
  void SetUp() override {
    X11Fixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    setAlertAnswerer([this](const Alert& a) {
      alerts_.push_back(a);
      return AlertAnswer{0, false};
    });
    previousRunner_ = HKShortcutView::setAlertRunner([this](const HKShortcutView::Alert& a) {
      alerts_.push_back(Alert{a.messageText, a.informativeText, {a.button}});
    });
  }
  void TearDown() override {
    trigger_.reset();
    pane_.reset();
    WindowSwitcherManager::resetSharedInstance();
    setAlertAnswerer({});
    HKShortcutView::setAlertRunner(previousRunner_);
    HKShortcutMonitor::resetSharedMonitor();
    if (holder_) xcb_disconnect(holder_);
    X11Fixture::TearDown();
  }
  // The switcher on two clients, its trigger taken and followed as the program does.
  void startTrigger() {
    a_ = client("Alpha");
    b_ = client("Beta");
    ASSERT_TRUE(a_ && b_);
    ASSERT_TRUE(x_.activateAndWait(a_->windows[0]));
    ASSERT_TRUE(x_.activateAndWait(b_->windows[0]));
    open();
    // The window switcher on Alt+Tab: Ctrl+Tab for the switcher is no clash with it.
    store_->setInteger(1, keys::WindowKeyIndex);
    switcher_ = std::make_unique<Switcher>(Switcher::facetsOf(*desktop_), false);
    makeTrigger();
    ASSERT_TRUE(trigger_->start());
  }
  // The trigger as the program makes it at launch (not started yet).
  void makeTrigger() {
    trigger_ = std::make_unique<SwitcherTrigger>(
        [this](CGEventFlags modifiers) { return session_->grabTrigger(vk::Tab, modifiers); },
        [this] { session_->releaseTrigger(); }, nullptr);
  }
  void openPane() {
    pane_ = std::make_unique<ShortcutsViewController>([] {});
    ASSERT_TRUE(pane_->view());
    executor_.runUntilIdle();
  }
  // Another client, a connection of its own, holds the key in this place with these modifiers, as
  // a program of the desktop would; none of its grabs is the window manager's.
  void holdElsewhere(const char* place, uint16_t modifiers) {
    if (!holder_) holder_ = xcb_connect(x_.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(holder_), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(holder_)).data->root;
    auto* e = xcb_request_check(holder_, xcb_grab_key_checked(holder_, 0, root, modifiers, x_.keycodeAt(place),
                                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(e, nullptr) << "the other client could not grab " << place;
  }
  void letGoElsewhere(const char* place, uint16_t modifiers) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(holder_)).data->root;
    std::free(xcb_request_check(holder_, xcb_ungrab_key_checked(holder_, x_.keycodeAt(place), root, modifiers)));
  }
  bool serveUntil(const std::function<bool()>& done) {
    x_.sync();
    return kx_test::XSession::waitFor(done, [&] {
      step();
      executor_.runUntilIdle();
    });
  }
  // Whether another client (the test's connection) may grab Tab with these modifiers; let go at once.
  bool tabFree(uint16_t modifiers) {
    backendRoundTrip();
    return x_.keyFreeAt("TAB", modifiers);
  }
  // The alert says the combination is taken by another program, without naming a holder it
  // cannot know, and which trigger still switches when one does.
  static void expectTakenAlert(const Alert& alert, const std::string& combination,
                               const std::string& stillSwitching = {}) {
    EXPECT_EQ(alert.messageText, "The key combination " + combination + " cannot be used");
    EXPECT_NE(alert.informativeText.find(combination + " is already grabbed by another program"), std::string::npos)
        << alert.informativeText;
    for (const char* blamed : {"window manager", "Openbox"})
      EXPECT_EQ(alert.informativeText.find(blamed), std::string::npos) << alert.informativeText;
    // Each of its paragraphs (a blank line between two) ends with a full stop.
    std::istringstream paragraphs(alert.informativeText);
    for (std::string line; std::getline(paragraphs, line);) {
      if (!line.empty()) {
        EXPECT_EQ(line.back(), '.') << alert.informativeText;
      }
    }
    if (!stillSwitching.empty()) {
      EXPECT_NE(alert.informativeText.find(stillSwitching + " still switches applications"), std::string::npos)
          << alert.informativeText;
    }
  }
  // The modifier key (by its place) held, Tab pressed: does a panel (the switcher's, or the
  // window switcher's) come up?
  bool triggerBringsThePanel(const char* modifierPlace) {
    x_.keyAt(modifierPlace, true);
    x_.tapAt("TAB");
    const bool up = serveUntil([&] { return panel() != nullptr; });
    x_.keyAt(modifierPlace, false);
    EXPECT_TRUE(serveUntil([&] { return panel() == nullptr && !session_->keyboardGrabbed(); }));
    return up;
  }

  ManualExecutor executor_;
  kx_test::XSession::Client *a_ = nullptr, *b_ = nullptr;
  std::unique_ptr<SwitcherTrigger> trigger_;
  std::unique_ptr<ShortcutsViewController> pane_;
  std::vector<Alert> alerts_;
  HKShortcutView::AlertRunner previousRunner_;
  xcb_connection_t* holder_ = nullptr;  // the other client, when a test has one
};

TEST_F(SwitcherKeyOnX11, AChosenSwitcherKeyWorksAtOnceOrIsSaidAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startTrigger());
  ASSERT_NO_FATAL_FAILURE(openPane());
  PopUpButton* popup = pane_->commandKeyPopup();
  ASSERT_NE(popup, nullptr);
  EXPECT_FALSE(tabFree(XCB_MOD_MASK_4));

  // "Ctrl + Tab": grabbed at once, Super+Tab let go.
  popup->pickItem(1);
  EXPECT_EQ(store_->integerForKey(keys::CommandKeyIndex), 1);
  EXPECT_FALSE(tabFree(XCB_MOD_MASK_CONTROL));
  EXPECT_TRUE(tabFree(XCB_MOD_MASK_4));
  EXPECT_TRUE(triggerBringsThePanel("LCTL"));
  EXPECT_FALSE(popup->titleColor());

  // "Alt + Tab", which openbox holds: said at once, and not kept: the setting and the pop-up go
  // back to Ctrl+Tab, which still switches; nothing red.
  popup->pickItem(2);
  executor_.runUntilIdle();
  ASSERT_EQ(alerts_.size(), 1u);
  expectTakenAlert(alerts_[0], "Alt+Tab", "Ctrl+Tab");
  EXPECT_EQ(store_->integerForKey(keys::CommandKeyIndex), 1);
  EXPECT_EQ(popup->indexOfSelectedItem(), 1);
  EXPECT_FALSE(popup->titleColor());
  EXPECT_FALSE(tabFree(XCB_MOD_MASK_CONTROL));
  EXPECT_TRUE(triggerBringsThePanel("LCTL"));

  // Back to "Super + Tab": it works again, nothing red, nothing more said.
  popup->pickItem(0);
  executor_.runUntilIdle();
  EXPECT_FALSE(tabFree(XCB_MOD_MASK_4));
  EXPECT_TRUE(triggerBringsThePanel("LWIN"));
  EXPECT_FALSE(popup->titleColor());
  EXPECT_EQ(alerts_.size(), 1u);
}

TEST_F(SwitcherKeyOnX11, ARecorderRefusesACombinationAnotherProgramHolds) {
  ASSERT_NO_FATAL_FAILURE(startTrigger());
  ASSERT_NO_FATAL_FAILURE(openPane());
  // Another program holds Ctrl+Alt with the key in K's place.
  const xcb_keycode_t k = x_.keycodeAt("AC08");
  ASSERT_NE(k, 0);
  auto* e = xcb_request_check(
      x_.connection(), xcb_grab_key_checked(x_.connection(), 0, x_.root(), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, k,
                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(e, nullptr);
  HKShortcutView* recorder = pane_->showAllAppShortCut();
  ASSERT_NE(recorder, nullptr);
  constexpr CGEventFlags kControlAlt = kCGEventFlagMaskControl | kCGEventFlagMaskAlternate;

  recorder->setRecording(true);
  EXPECT_TRUE(HKShortcutView::handleMonitoredEvent(CGEvent::keyboard(40, true, kControlAlt)));  // K
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].messageText, "The key combination Ctrl+Alt+K cannot be used");
  EXPECT_NE(alerts_[0].informativeText.find("Ctrl+Alt+K is already grabbed by another program"), std::string::npos)
      << alerts_[0].informativeText;
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_FALSE(store_->containsKey(keys::ShowAllAppsKey));

  // A free combination is taken as before, and asking the server about it kept no grab of it.
  EXPECT_TRUE(HKShortcutView::handleMonitoredEvent(CGEvent::keyboard(38, true, kControlAlt)));  // J
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_EQ(alerts_.size(), 1u);
  EXPECT_TRUE(store_->containsKey(keys::ShowAllAppsKey));
  backendRoundTrip();
  auto* free = xcb_request_check(
      x_.connection(), xcb_grab_key_checked(x_.connection(), 0, x_.root(), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1,
                                            x_.keycodeAt("AC07"), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  EXPECT_EQ(free, nullptr) << "Ctrl+Alt+J stayed grabbed";
  std::free(free);
}

// Another client holds Ctrl+Tab: choosing it says so, the pop-up goes back to Super+Tab, which goes
// on switching until a trigger is granted (the same choice again, once the holder let go).
TEST_F(SwitcherKeyOnX11, ARefusedTriggerChangeKeepsTheEarlierTriggerWorking) {
  ASSERT_NO_FATAL_FAILURE(holdElsewhere("TAB", XCB_MOD_MASK_CONTROL));
  ASSERT_NO_FATAL_FAILURE(startTrigger());
  ASSERT_NO_FATAL_FAILURE(openPane());
  PopUpButton* popup = pane_->commandKeyPopup();

  popup->pickItem(1);
  executor_.runUntilIdle();
  ASSERT_EQ(alerts_.size(), 1u);
  expectTakenAlert(alerts_[0], "Ctrl+Tab", "Super+Tab");
  EXPECT_EQ(popup->indexOfSelectedItem(), 0);
  EXPECT_FALSE(popup->titleColor());
  EXPECT_FALSE(tabFree(XCB_MOD_MASK_4)) << "Super+Tab was let go";
  EXPECT_TRUE(triggerBringsThePanel("LWIN"));

  // The holder lets go; the same choice again is taken now, and Super+Tab goes.
  letGoElsewhere("TAB", XCB_MOD_MASK_CONTROL);
  popup->pickItem(1);
  executor_.runUntilIdle();
  EXPECT_EQ(alerts_.size(), 1u);
  EXPECT_FALSE(popup->titleColor());
  EXPECT_FALSE(tabFree(XCB_MOD_MASK_CONTROL));
  EXPECT_TRUE(tabFree(XCB_MOD_MASK_4));
  EXPECT_TRUE(triggerBringsThePanel("LCTL"));
}

// The shell's own global shortcuts likewise: one another program holds is red in its recorder from
// its first registration on, nothing said; a change to one it holds leaves the earlier one working
// until the holder lets it go.
TEST_F(SwitcherKeyOnX11, AShellShortcutHeldElsewhereIsRedAndTheEarlierOneStays) {
  constexpr uint16_t kXControlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
  ASSERT_NO_FATAL_FAILURE(holdElsewhere("AC08", kXControlAlt));  // K
  ASSERT_NO_FATAL_FAILURE(startTrigger());
  constexpr CGEventFlags kControlAlt = kCGEventFlagMaskControl | kCGEventFlagMaskAlternate;
  const auto controlAltK = HKShortcut::shortcutWithKeyCode(40, kControlAlt);
  setShortcutForKey(controlAltK, keys::ShowAllAppsKey);
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(38, kControlAlt), keys::ShowHiddenAppsKey);  // J
  AppDelegate delegate;
  delegate.registerHotkeys(true);
  ASSERT_NO_FATAL_FAILURE(openPane());
  HKShortcutView* showHidden = pane_->showHidenAppsShortCut();
  EXPECT_TRUE(alerts_.empty());
  EXPECT_TRUE(pane_->showAllAppShortCut()->titleColor());
  EXPECT_FALSE(showHidden->titleColor());

  // Show-hidden moved onto Ctrl+Alt+K: red, and Ctrl+Alt+J still shows the hidden applications.
  setShortcutForKey(controlAltK, keys::ShowHiddenAppsKey);
  delegate.registerHotkeys(true);
  executor_.runUntilIdle();
  EXPECT_TRUE(showHidden->titleColor());
  const bool shownBefore = store_->boolForKey(keys::ShowHiddenApps);
  x_.keyAt("LCTL", true);
  x_.keyAt("LALT", true);
  x_.tapAt("AC07");
  x_.keyAt("LALT", false);
  x_.keyAt("LCTL", false);
  EXPECT_TRUE(serveUntil([&] { return store_->boolForKey(keys::ShowHiddenApps) != shownBefore; }))
      << "Ctrl+Alt+J no longer works";

  // Let go by its holder, Ctrl+Alt+K is taken and Ctrl+Alt+J let go.
  letGoElsewhere("AC08", kXControlAlt);
  delegate.registerHotkeys(true);
  executor_.runUntilIdle();
  EXPECT_FALSE(showHidden->titleColor());
  backendRoundTrip();
  EXPECT_FALSE(x_.keyFreeAt("AC08", kXControlAlt));
  EXPECT_TRUE(x_.keyFreeAt("AC07", kXControlAlt));
  EXPECT_TRUE(alerts_.empty());
}

// Alt+Tab held by openbox's own binding, or by another client while openbox binds nothing; the
// switcher started on Super+Tab.
class AltTabHeldElsewhere : public SwitcherKeyOnX11, public ::testing::WithParamInterface<bool> {
 protected:
  AltTabHeldElsewhere() {
    if (!heldByOpenbox()) windowManagerKeys_.clear();
  }
  static bool heldByOpenbox() { return GetParam(); }
  void startWithAltTabHeld() {
    if (!heldByOpenbox()) {
      ASSERT_NO_FATAL_FAILURE(holdElsewhere("TAB", XCB_MOD_MASK_1));
    }
    ASSERT_NO_FATAL_FAILURE(startTrigger());
    ASSERT_FALSE(tabFree(XCB_MOD_MASK_1)) << "nobody holds Alt+Tab";
  }
};
std::string byWhom(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Openbox" : "AnotherClient"; }

// The window switcher's hot key (Alt+Tab, as it comes) held elsewhere.
class WindowKeyHeldElsewhere : public AltTabHeldElsewhere {};

TEST_P(WindowKeyHeldElsewhere, TheRowIsRedWhileRefusedAndARefusedChoiceIsToldKeepingTheEarlierKey) {
  ASSERT_NO_FATAL_FAILURE(startWithAltTabHeld());
  WindowSwitcherManager::sharedInstance().initWindowSwitcher();
  ASSERT_NO_FATAL_FAILURE(openPane());
  PopUpButton* windowKey = pane_->windowKeyPopup();
  PopUpButton* commandKey = pane_->commandKeyPopup();
  auto windowRowRed = [&] {
    for (const auto& row : pane_->rows())
      if (row.label == "Switch windows with") return row.red;
    return false;
  };

  // At launch: nothing said, the row red.
  EXPECT_TRUE(alerts_.empty());
  EXPECT_TRUE(windowKey->titleColor());
  EXPECT_TRUE(windowRowRed());

  // Ctrl+Tab is free: taken at once, nothing red, and it opens the window switcher.
  windowKey->pickItem(0);
  executor_.runUntilIdle();
  EXPECT_TRUE(alerts_.empty());
  EXPECT_FALSE(windowKey->titleColor());
  EXPECT_FALSE(tabFree(XCB_MOD_MASK_CONTROL));
  EXPECT_TRUE(triggerBringsThePanel("LCTL"));

  // Alt+Tab chosen in the pane: said at once, and not kept: the settings and the pane go back to
  // Ctrl+Tab, which still opens the window switcher; nothing red.
  windowKey->pickItem(1);
  executor_.runUntilIdle();
  ASSERT_EQ(alerts_.size(), 1u);
  expectTakenAlert(alerts_[0], "Alt+Tab");
  EXPECT_EQ(store_->integerForKey(keys::WindowKeyIndex), 0);
  EXPECT_EQ(windowKey->indexOfSelectedItem(), 0);
  EXPECT_FALSE(windowKey->titleColor());
  EXPECT_FALSE(windowRowRed());
  EXPECT_FALSE(tabFree(XCB_MOD_MASK_CONTROL));
  EXPECT_TRUE(triggerBringsThePanel("LCTL"));

  // The trigger on Alt too (refused: not kept, the pop-up back on Super), then Super again:
  // nothing red.
  commandKey->pickItem(2);
  executor_.runUntilIdle();
  EXPECT_EQ(alerts_.size(), 2u);
  EXPECT_EQ(commandKey->indexOfSelectedItem(), 0);
  EXPECT_FALSE(commandKey->titleColor());
  commandKey->pickItem(0);
  executor_.runUntilIdle();
  EXPECT_FALSE(commandKey->titleColor());
  EXPECT_FALSE(windowKey->titleColor());
  EXPECT_EQ(alerts_.size(), 2u);

  // The next launch finds Ctrl+Tab in the settings and takes it on the server.
  pane_.reset();
  WindowSwitcherManager::resetSharedInstance();
  ASSERT_TRUE(tabFree(XCB_MOD_MASK_CONTROL)) << "the window switcher kept its key after it went";
  WindowSwitcherManager::sharedInstance().initWindowSwitcher();
  executor_.runUntilIdle();
  EXPECT_FALSE(tabFree(XCB_MOD_MASK_CONTROL)) << "after a restart the window switcher has no hot key";
  EXPECT_TRUE(triggerBringsThePanel("LCTL"));
}

INSTANTIATE_TEST_SUITE_P(ByWhom, WindowKeyHeldElsewhere, ::testing::Values(true, false), byWhom);

// The switcher's own key chosen on Alt+Tab, held elsewhere: said at once, and not kept: the
// settings and the pane go back to the trigger in force, which goes on switching; a restart takes
// that trigger on the server.
class TriggerHeldElsewhere : public AltTabHeldElsewhere {};

TEST_P(TriggerHeldElsewhere, ARefusedChoiceIsToldAndNotKept) {
  ASSERT_NO_FATAL_FAILURE(startWithAltTabHeld());
  ASSERT_NO_FATAL_FAILURE(openPane());
  PopUpButton* popup = pane_->commandKeyPopup();
  ASSERT_EQ(store_->integerForKey(keys::CommandKeyIndex), 0);

  popup->pickItem(2);
  executor_.runUntilIdle();
  ASSERT_EQ(alerts_.size(), 1u);
  expectTakenAlert(alerts_[0], "Alt+Tab", "Super+Tab");
  EXPECT_EQ(store_->integerForKey(keys::CommandKeyIndex), 0);
  EXPECT_EQ(popup->indexOfSelectedItem(), 0);
  EXPECT_FALSE(popup->titleColor());
  EXPECT_FALSE(tabFree(XCB_MOD_MASK_4)) << "Super+Tab was let go";
  EXPECT_TRUE(triggerBringsThePanel("LWIN"));

  // The next launch finds Super+Tab in the settings and takes it on the server.
  pane_.reset();
  trigger_.reset();
  ASSERT_TRUE(tabFree(XCB_MOD_MASK_4)) << "the trigger kept its key after it went";
  makeTrigger();
  EXPECT_TRUE(trigger_->start()) << trigger_->refusal();
  executor_.runUntilIdle();
  EXPECT_EQ(alerts_.size(), 1u);
  EXPECT_FALSE(tabFree(XCB_MOD_MASK_4)) << "after a restart the switcher has no trigger";
  EXPECT_TRUE(triggerBringsThePanel("LWIN"));
}

INSTANTIATE_TEST_SUITE_P(ByWhom, TriggerHeldElsewhere, ::testing::Values(true, false), byWhom);

}  // namespace

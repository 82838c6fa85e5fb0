// The Shortcuts pane against a real X server whose window manager binds Alt+Tab (as stock openbox
// does): a new choice of "Switch applications with" is grabbed at once and the old one let go; a
// choice the server refuses is said at once in an alert, naming the combination and the window
// manager, and shown in red; a shortcut recorder refuses a combination another program holds as
// it refuses one of the program's own.
#include <xcb/xcb.h>

#include "platform/desktop/controls/popup_button.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/exec/manual_executor.h"
#include "shell/common/alert.h"
#include "shell/preferences/panes.h"
#include "shell/common/switcher_trigger.h"
#include "switcher/settings_keys.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/shortcuts/hk_shortcut_view.h"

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
    setAlertAnswerer({});
    HKShortcutView::setAlertRunner(previousRunner_);
    HKShortcutMonitor::resetSharedMonitor();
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
    switcher_ = std::make_unique<Switcher>(false);
    trigger_ = std::make_unique<SwitcherTrigger>(
        [this](CGEventFlags modifiers) { return session_->grabTrigger(vk::Tab, modifiers); },
        [this] { session_->releaseTrigger(); }, nullptr);
    ASSERT_TRUE(trigger_->start());
    pane_ = std::make_unique<ShortcutsViewController>([] {});
    ASSERT_TRUE(pane_->view());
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
  // The modifier key (by its place) held, Tab pressed: does the panel come up?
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
};

TEST_F(SwitcherKeyOnX11, AChosenSwitcherKeyWorksAtOnceOrIsSaidAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startTrigger());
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

  // "Alt + Tab", which openbox holds: said at once, the choice red, Ctrl+Tab let go too.
  popup->pickItem(2);
  executor_.runUntilIdle();
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].messageText, "The key combination Alt+Tab cannot be used");
  EXPECT_NE(alerts_[0].informativeText.find("Alt+Tab is already grabbed by another program"), std::string::npos)
      << alerts_[0].informativeText;
  EXPECT_NE(alerts_[0].informativeText.find("Openbox"), std::string::npos) << alerts_[0].informativeText;
  EXPECT_TRUE(popup->titleColor());
  EXPECT_TRUE(tabFree(XCB_MOD_MASK_CONTROL));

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

}  // namespace

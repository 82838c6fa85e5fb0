// Recording a global shortcut as a person does, by events on the simulated desktop: a click on
// a recorder of the preferences window's Shortcuts pane, then the keys. The recorded shortcut is stored in its
// setting and works as a hot key at once; a refused one is explained in an alert and nothing is
// stored; Escape cancels; clearing removes the setting and the hot key.
#include "platform/desktop/event_monitor.h"
#include "platform/desktop/tool_tips.h"
#include "platform/desktop/window.h"
#include "shell/app_delegate.h"
#include "shell/news_window.h"
#include "shell/preferences/panes.h"
#include "shell/preferences/preferences_window_controller.h"
#include "platform/desktop/controls/button.h"
#include "platform/desktop/controls/popup_button.h"
#include "shell/tests/shell_fixture.h"
#include "switcher/settings_keys.h"
#include "switcher/shortcuts/hk_shortcut_view.h"

using namespace platform;

namespace {

constexpr CGEventFlags kCtrlOpt = kCGEventFlagMaskControl | kCGEventFlagMaskAlternate;

class ShortcutRecording : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    delegate_ = std::make_unique<AppDelegate>();
    delegate_->setMoveOffer([] {});
    delegate_->applicationDidFinishLaunching();
    executor_.runUntilIdle();
    setAlertAnswerer([this](const Alert& a) {
      alerts_.push_back(a);
      return AlertAnswer{0, false};
    });
    // The preferences window on its Shortcuts pane, as the user opens it.
    store_->setObject(Value("Shortcuts"), kPrefsSelectedIdentifierKey);
    delegate_->showPreferecensPane();
    executor_.runUntilIdle();
    pane_ = std::dynamic_pointer_cast<ShortcutsViewController>(
        delegate_->preferencesWindowController().selectedViewController());
    ASSERT_TRUE(pane_);
    recorder_ = pane_->showHidenAppsShortCut();
    ASSERT_TRUE(recorder_);
    ASSERT_EQ(recorder_->associatedUserDefaultsKey(), keys::ShowHiddenAppsKey);
  }
  platform::Window& window() { return delegate_->preferencesWindowController().window(); }
  void TearDown() override {
    recorder_ = nullptr;
    pane_.reset();
    executor_.runUntilIdle();
    if (delegate_) delegate_->terminate();
    delegate_.reset();
    ShellFixture::TearDown();
  }
  // A point of the recorder (in its own space) as a mouse event's global top-left point.
  Point onScreen(Point inRecorder) {
    Point p = inRecorder;
    for (const View* v = recorder_; v; v = v->superview()) p = {p.x + v->frame().minX(), p.y + v->frame().minY()};
    const Rect w = window().frame();
    return {w.minX() + p.x, 600 - (w.minY() + p.y)};
  }
  void click(Point inRecorder) {
    const Point p = onScreen(inRecorder);
    desktop_->input().sendEvent(CGEvent::mouse(kCGEventMouseMoved, p));
    desktop_->input().sendEvent(CGEvent::mouse(kCGEventLeftMouseDown, p));
    desktop_->input().sendEvent(CGEvent::mouse(kCGEventLeftMouseUp, p));
  }
  void clickShortcutArea() { click({20, 11}); }
  void clickHintArea() { click({recorder_->frame().width() - 5, 11}); }
  // The modifiers go down one by one, then the key, then everything comes up.
  void press(CGKeyCode key, CGEventFlags flags) {
    CGEventFlags held = 0;
    for (CGEventFlags f :
         {kCGEventFlagMaskControl, kCGEventFlagMaskAlternate, kCGEventFlagMaskShift, kCGEventFlagMaskCommand})
      if (flags & f) desktop_->input().sendEvent(CGEvent::flagsChanged(held |= f));
    desktop_->input().sendEvent(CGEvent::keyboard(key, true, flags));
    desktop_->input().sendEvent(CGEvent::keyboard(key, false, flags));
    if (held) desktop_->input().sendEvent(CGEvent::flagsChanged(0));
    executor_.runUntilIdle();  // hot-key actions run on the main queue
  }
  bool registered(CGKeyCode key, uint32_t carbonFlags) { return hotKeys().registrationCount(key, carbonFlags) == 1; }

  std::unique_ptr<AppDelegate> delegate_;
  std::shared_ptr<ShortcutsViewController> pane_;
  HKShortcutView* recorder_ = nullptr;
  std::vector<Alert> alerts_;
};

TEST_F(ShortcutRecording, AClickThenKeysStoreTheShortcutAndItsHotKeyWorksAtOnce) {
  ASSERT_FALSE(store_->containsKey(keys::ShowHiddenAppsKey));
  clickShortcutArea();
  ASSERT_TRUE(recorder_->isRecording());
  // The modifiers held so far show while recording.
  desktop_->input().sendEvent(CGEvent::flagsChanged(kCGEventFlagMaskControl));
  EXPECT_EQ(recorder_->contentForDrawing().title, "⌃");
  desktop_->input().sendEvent(CGEvent::flagsChanged(0));
  press(vk::H, kCtrlOpt);
  EXPECT_FALSE(recorder_->isRecording());
  auto stored = shortcutForKey(keys::ShowHiddenAppsKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, HKShortcut(vk::H, kCtrlOpt));
  EXPECT_TRUE(registered(vk::H, controlKey | optionKey));
  // The recording press ran nothing; the next one is the hot key.
  EXPECT_FALSE(store_->boolForKey(keys::ShowHiddenApps));
  press(vk::H, kCtrlOpt);
  EXPECT_TRUE(store_->boolForKey(keys::ShowHiddenApps));
  // The view shows it, with the tool tips of a recorder that holds a shortcut.
  EXPECT_EQ(recorder_->contentForDrawing().title, "⌃⌥H");
  EXPECT_EQ(recorder_->toolTipAt({20, 11}), "Click to record new shortcut");
  EXPECT_EQ(recorder_->toolTipAt({recorder_->frame().width() - 5, 11}), "Delete shortcut");
}

// The recorder's tool tips show on the screen as the pointer rests over each of its areas.
TEST_F(ShortcutRecording, TheRecordersToolTipsShowWhereThePointerRests) {
  // The rests move the clock on: the what's-new window, seen before, stays away from the pointer.
  store_->setBool(true, NewsWindowController::kPresentedKey);
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(vk::H, kCtrlOpt), keys::ShowHiddenAppsKey);
  auto restAt = [&](Point inRecorder) {
    desktop_->input().sendEvent(CGEvent::mouse(kCGEventMouseMoved, onScreen(inRecorder)));
    executor_.advance(ToolTips::shared().restDelay());
    return ToolTips::shared().tipWindow() ? ToolTips::shared().shownTip() : std::string("(none)");
  };
  EXPECT_EQ(restAt({20, 11}), "Click to record new shortcut");
  EXPECT_EQ(ToolTips::shared().tipWindow()->kind(), WindowKind::ToolTip);
  EXPECT_EQ(restAt({recorder_->frame().width() - 5, 11}), "Delete shortcut");
  // The click clears the shortcut and hides the tip; a recorder without a shortcut has none.
  clickHintArea();
  EXPECT_EQ(ToolTips::shared().tipWindow(), nullptr);
  EXPECT_FALSE(recorder_->isRecording());
  EXPECT_FALSE(store_->containsKey(keys::ShowHiddenAppsKey));
  ASSERT_FALSE(recorder_->shortcutValue());
  EXPECT_EQ(restAt({20, 11}), "(none)");
  // Nor while it records.
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(vk::H, kCtrlOpt), keys::ShowHiddenAppsKey);
  clickShortcutArea();
  ASSERT_TRUE(recorder_->isRecording());
  EXPECT_EQ(restAt({21, 11}), "(none)");
  press(vk::Escape, 0);
}

TEST_F(ShortcutRecording, WhileRecordingTheProgramsOwnHotKeysDoNotFire) {
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(vk::A, kCtrlOpt), keys::ShowAllAppsKey);
  ASSERT_TRUE(registered(vk::A, controlKey | optionKey));
  clickShortcutArea();
  press(vk::A, kCtrlOpt);
  // Refused (another of the program's shortcuts holds it), explained, and the hot key stayed quiet.
  EXPECT_EQ(store_->integerForKey(keys::ShowAppsIndex), 0);
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].messageText, "The key combination ⌃⌥A cannot be used");
  EXPECT_FALSE(store_->containsKey(keys::ShowHiddenAppsKey));
  EXPECT_TRUE(recorder_->isRecording());
  // Escape ends the recording; the hot key works again.
  press(vk::Escape, 0);
  EXPECT_FALSE(recorder_->isRecording());
  EXPECT_EQ(localEventMonitorCount(), 0u);
  press(vk::A, kCtrlOpt);
  EXPECT_EQ(store_->integerForKey(keys::ShowAppsIndex), 1);
}

TEST_F(ShortcutRecording, RefusedCombinationsStoreNothing) {
  // A system-wide shortcut: explained in an alert, recording goes on.
  hotKeys().setSymbolicHotKeys({{vk::R, controlKey | optionKey, true}});
  clickShortcutArea();
  press(vk::R, kCtrlOpt);
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].messageText, "The key combination ⌃⌥R cannot be used");
  ASSERT_EQ(alerts_[0].buttons.size(), 1u);
  EXPECT_TRUE(recorder_->isRecording());
  // Shift alone is no modifier for a shortcut: a beep, recording goes on.
  press(vk::D, kCGEventFlagMaskShift);
  EXPECT_EQ(alerts_.size(), 1u);
  EXPECT_TRUE(recorder_->isRecording());
  bool beeped = false;
  for (const auto& a : desktop_->actionLog().actions()) beeped = beeped || a.kind == DesktopAction::Kind::Beep;
  EXPECT_TRUE(beeped);
  EXPECT_FALSE(store_->containsKey(keys::ShowHiddenAppsKey));
  EXPECT_FALSE(registered(vk::R, controlKey | optionKey));
  EXPECT_FALSE(registered(vk::D, shiftKey));
}

TEST_F(ShortcutRecording, EscapeKeepsTheOldShortcutAndTheHintAreaClearsIt) {
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(vk::H, kCtrlOpt), keys::ShowHiddenAppsKey);
  ASSERT_TRUE(registered(vk::H, controlKey | optionKey));
  clickShortcutArea();
  ASSERT_TRUE(recorder_->isRecording());
  // The pointer over the hint strip offers to keep the old shortcut.
  desktop_->input().sendEvent(CGEvent::mouse(kCGEventMouseMoved, onScreen({recorder_->frame().width() - 5, 11})));
  EXPECT_TRUE(recorder_->isHinting());
  EXPECT_EQ(recorder_->contentForDrawing().title, "Use Old Shortcut");
  desktop_->input().sendEvent(CGEvent::mouse(kCGEventMouseMoved, onScreen({20, 11})));
  EXPECT_FALSE(recorder_->isHinting());
  press(vk::Escape, 0);
  EXPECT_FALSE(recorder_->isRecording());
  EXPECT_TRUE(shortcutForKey(keys::ShowHiddenAppsKey));
  EXPECT_TRUE(registered(vk::H, controlKey | optionKey));
  // Not recording, the hint strip clears: the setting goes and so does the hot key.
  clickHintArea();
  EXPECT_FALSE(store_->containsKey(keys::ShowHiddenAppsKey));
  EXPECT_FALSE(registered(vk::H, controlKey | optionKey));
  press(vk::H, kCtrlOpt);
  EXPECT_FALSE(store_->boolForKey(keys::ShowHiddenApps));
}

TEST_F(ShortcutRecording, ClosingTheWindowEndsTheRecording) {
  clickShortcutArea();
  ASSERT_TRUE(recorder_->isRecording());
  window().performClose();
  executor_.runUntilIdle();
  EXPECT_FALSE(recorder_->isRecording());
  EXPECT_EQ(localEventMonitorCount(), 0u);
}

// The pane's other controls: the pop-ups' titles turn red on a conflict, window switching off
// disables the window-key controls, and turning the W key off turns the key left of 1 off too.
TEST_F(ShortcutRecording, PaneControlsFollowTheSettings) {
  struct Case {
    int command, window;
    bool red;
  } cases[] = {{1, 0, true}, {2, 1, true}, {0, 0, false}, {0, 1, false}, {1, 1, false}, {2, 2, false}};
  for (const auto& c : cases) {
    pane_->commandKeyPopup()->pickItem(c.command);
    pane_->windowKeyPopup()->pickItem(c.window);
    EXPECT_EQ(store_->integerForKey(keys::CommandKeyIndex), c.command);
    EXPECT_EQ(store_->integerForKey(keys::WindowKeyIndex), c.window);
    EXPECT_EQ(pane_->commandKeyPopup()->titleColor().has_value(), c.red) << c.command << " " << c.window;
    EXPECT_EQ(pane_->windowKeyPopup()->titleColor().has_value(), c.red) << c.command << " " << c.window;
  }
  // Window key "Custom...": the custom recorder is enabled only while window switching is on.
  pane_->windowKeyPopup()->pickItem(2);
  const bool on = WindowSwitcherManager::sharedInstance().windowSwitchEnabled();
  EXPECT_EQ(pane_->customWindowShortCut()->isEnabled(), on);
  pane_->enableWindowSwitchCheckbox()->performClick();
  EXPECT_EQ(WindowSwitcherManager::sharedInstance().windowSwitchEnabled(), !on);
  EXPECT_EQ(pane_->enableWindowSwitchCheckbox()->isOn(), !on);
  EXPECT_EQ(pane_->customWindowShortCut()->isEnabled(), !on);
  EXPECT_EQ(pane_->windowKeyPopup()->isEnabled(), !on);

  store_->setBool(true, keys::EnableWindowSwitching);
  store_->setBool(true, keys::UseTildeToWindowSwitch);
  pane_->viewWillAppear();
  ASSERT_TRUE(pane_->windowSwitchingCheckbox()->isOn());
  pane_->windowSwitchingCheckbox()->performClick();
  EXPECT_FALSE(store_->boolForKey(keys::EnableWindowSwitching));
  EXPECT_FALSE(store_->boolForKey(keys::UseTildeToWindowSwitch));
  EXPECT_FALSE(pane_->tildeOutlet()->isOn());

  // The information alert.
  auto* info = dynamic_cast<platform::Button*>(platform::findControl(*pane_->view(), "showInfo"));
  ASSERT_NE(info, nullptr);
  info->performClick();
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].messageText, "Information - Need to make special System Settings");
  EXPECT_NE(alerts_[0].informativeText, "KEYBOARD_SETTINGS");
}

}  // namespace

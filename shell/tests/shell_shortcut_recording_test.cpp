// Recording a global shortcut as a person does, by events on the simulated desktop: a click on
// the recorder in a window of the program, then the keys. The recorded shortcut is stored in its
// setting and works as a hot key at once; a refused one is explained in an alert and nothing is
// stored; Escape cancels; clearing removes the setting and the hot key.
#include "platform/desktop/event_monitor.h"
#include "platform/desktop/window.h"
#include "shell/app_delegate.h"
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
    // A window of the program (at 100, 100 of the 800 × 600 screen) with the show-hidden recorder.
    window_ = std::make_unique<platform::Window>(Rect(100, 100, 300, 120), 1, NSBackingStoreBuffered, false, std::nullopt);
    window_->setKind(WindowKind::Ordinary);
    recorder_ = std::make_shared<HKShortcutView>(Rect(20, 40, 160, 22));
    recorder_->setAssociatedUserDefaultsKey(keys::ShowHiddenAppsKey);
    window_->contentView()->addSubview(recorder_);
    window_->makeKeyAndOrderFront();
  }
  void TearDown() override {
    window_->orderOut();
    recorder_.reset();
    window_.reset();
    executor_.runUntilIdle();
    if (delegate_) delegate_->terminate();
    delegate_.reset();
    ShellFixture::TearDown();
  }
  // A point of the recorder (in its own space) as a mouse event's global top-left point.
  Point onScreen(Point inRecorder) const {
    const Rect f = recorder_->frame(), w = window_->frame();
    return {w.minX() + f.minX() + inRecorder.x, 600 - (w.minY() + f.minY() + inRecorder.y)};
  }
  void click(Point inRecorder) {
    const Point p = onScreen(inRecorder);
    desktop_->sendEvent(CGEvent::mouse(kCGEventMouseMoved, p));
    desktop_->sendEvent(CGEvent::mouse(kCGEventLeftMouseDown, p));
    desktop_->sendEvent(CGEvent::mouse(kCGEventLeftMouseUp, p));
  }
  void clickShortcutArea() { click({20, 11}); }
  void clickHintArea() { click({recorder_->frame().width() - 5, 11}); }
  // The modifiers go down one by one, then the key, then everything comes up.
  void press(CGKeyCode key, CGEventFlags flags) {
    CGEventFlags held = 0;
    for (CGEventFlags f : {kCGEventFlagMaskControl, kCGEventFlagMaskAlternate, kCGEventFlagMaskShift,
                           kCGEventFlagMaskCommand})
      if (flags & f) desktop_->sendEvent(CGEvent::flagsChanged(held |= f));
    desktop_->sendEvent(CGEvent::keyboard(key, true, flags));
    desktop_->sendEvent(CGEvent::keyboard(key, false, flags));
    if (held) desktop_->sendEvent(CGEvent::flagsChanged(0));
    executor_.runUntilIdle();  // hot-key actions run on the main queue
  }
  bool registered(CGKeyCode key, uint32_t carbonFlags) { return hotKeys().registrationCount(key, carbonFlags) == 1; }

  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<platform::Window> window_;
  std::shared_ptr<HKShortcutView> recorder_;
  std::vector<Alert> alerts_;
};

TEST_F(ShortcutRecording, AClickThenKeysStoreTheShortcutAndItsHotKeyWorksAtOnce) {
  ASSERT_FALSE(store_->containsKey(keys::ShowHiddenAppsKey));
  clickShortcutArea();
  ASSERT_TRUE(recorder_->isRecording());
  // The modifiers held so far show while recording.
  desktop_->sendEvent(CGEvent::flagsChanged(kCGEventFlagMaskControl));
  EXPECT_EQ(recorder_->contentForDrawing().title, "⌃");
  desktop_->sendEvent(CGEvent::flagsChanged(0));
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
  for (const auto& a : desktop_->actions()) beeped = beeped || a.kind == DesktopAction::Kind::Beep;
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
  desktop_->sendEvent(CGEvent::mouse(kCGEventMouseMoved, onScreen({recorder_->frame().width() - 5, 11})));
  EXPECT_TRUE(recorder_->isHinting());
  EXPECT_EQ(recorder_->contentForDrawing().title, "Use Old Shortcut");
  desktop_->sendEvent(CGEvent::mouse(kCGEventMouseMoved, onScreen({20, 11})));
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

TEST_F(ShortcutRecording, TheWindowGoingAwayEndsTheRecording) {
  clickShortcutArea();
  ASSERT_TRUE(recorder_->isRecording());
  window_->orderOut();
  executor_.runUntilIdle();
  EXPECT_FALSE(recorder_->isRecording());
  EXPECT_EQ(localEventMonitorCount(), 0u);
}

}  // namespace

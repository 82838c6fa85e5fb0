// A shortcut recorded in the real preferences window on an X session (Xvfb with openbox): the
// launched program's Shortcuts pane, a click on the show-hidden recorder and a key combination
// sent with XTest; the combination is stored, grabbed as a hot key at once, and pressing it again
// runs its action. While recording, the window holds the whole keyboard: a combination another
// client or the window manager keeps for itself reaches the recorder, which refuses it as taken;
// the keyboard goes back however the recording ends.
#include <xcb/xcb.h>

#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"
#include "platform/exec/manual_executor.h"
#include "shell/common/alert.h"
#include "shell/app_delegate.h"
#include "shell/preferences/panes.h"
#include "shell/preferences/preferences_window_controller.h"
#include "switcher/settings_keys.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/shortcuts/hk_shortcut_view.h"
#include "switcher/window_switcher_manager.h"

using namespace platform;

namespace {

class ShortcutRecorderOnX11 : public X11Fixture {
 protected:
  void TearDown() override {
    pane_.reset();
    window_ = nullptr;
    if (delegate_) delegate_->terminate();
    delegate_.reset();
    setAlertAnswerer({});
    WindowSwitcherManager::resetSharedInstance();
    HKShortcutMonitor::resetSharedMonitor();
    X11Fixture::TearDown();
  }
  // Serves the X connection and the main queue (where hot-key actions run) until done() holds.
  bool serveUntil(const std::function<bool()>& done) {
    x_.sync();
    return kx_test::XSession::waitFor(done, [&] {
      step();
      executor_.runUntilIdle();
    });
  }
  // A point of a view (in its own space) as root coordinates on the server.
  std::pair<int, int> rootPoint(platform::Window& window, const View& view, Point inView) {
    Point p = inView;
    for (const View* v = &view; v; v = v->superview()) p = {p.x + v->frame().minX(), p.y + v->frame().minY()};
    const xcb_window_t xw = session_->xWindowOf(window);
    auto* t = xcb_translate_coordinates_reply(x_.connection(),
                                              xcb_translate_coordinates(x_.connection(), xw, x_.root(), 0, 0), nullptr);
    EXPECT_NE(t, nullptr);
    if (!t) return {0, 0};
    const int left = t->dst_x, top = t->dst_y;
    std::free(t);
    return {left + int(p.x), top + int(window.frame().height() - p.y)};
  }
  void pressControlOptionH() {
    x_.key(vk::Control, true);
    x_.key(vk::Option, true);
    x_.tap(vk::H);
    x_.key(vk::Option, false);
    x_.key(vk::Control, false);
    x_.sync();
  }

  // The program launched (no update check on the network), its preferences shown on the Shortcuts
  // pane and mapped by the window manager; alerts are kept in alerts_.
  void launchShowingShortcuts() {
    open();
    store_->setBool(false, keys::KSXEnableAutomaticChecks);
    store_->setObject(Value("Shortcuts"), kPrefsSelectedIdentifierKey);
    setAlertAnswerer([this](const Alert& a) {
      alerts_.push_back(a);
      return AlertAnswer{0, false};
    });
    delegate_ = std::make_unique<AppDelegate>();
    delegate_->setMoveOffer([] {});
    delegate_->applicationDidFinishLaunching();
    executor_.runUntilIdle();
    delegate_->showPreferecensPane();
    window_ = &delegate_->preferencesWindowController().window();
    pane_ = std::dynamic_pointer_cast<ShortcutsViewController>(
        delegate_->preferencesWindowController().selectedViewController());
    ASSERT_TRUE(pane_);
    const xcb_window_t xw = session_->xWindowOf(*window_);
    ASSERT_NE(xw, 0u);
    ASSERT_TRUE(serveUntil([&] { return x_.wmState(xw) == 1; })) << "never mapped by the window manager";
  }

  ManualExecutor executor_;
  std::unique_ptr<AppDelegate> delegate_;
  platform::Window* window_ = nullptr;
  std::shared_ptr<ShortcutsViewController> pane_;
  std::vector<Alert> alerts_;
};

TEST_F(ShortcutRecorderOnX11, ARecordedShortcutWorksAsAHotKeyAtOnce) {
  ASSERT_NO_FATAL_FAILURE(launchShowingShortcuts());
  platform::Window& window = *window_;
  HKShortcutView* recorder = pane_->showHidenAppsShortCut();
  const xcb_window_t xw = session_->xWindowOf(window);
  ASSERT_TRUE(x_.activateAndWait(xw));
  ASSERT_FALSE(store_->containsKey(keys::ShowHiddenAppsKey));

  const auto [x, y] = rootPoint(window, *recorder, {20, recorder->frame().height() / 2});
  kx_test::click(x_, x, y);
  ASSERT_TRUE(serveUntil([&] { return recorder->isRecording(); })) << "the click never started a recording";
  pressControlOptionH();
  ASSERT_TRUE(serveUntil([&] { return !recorder->isRecording(); })) << "the keys never reached the recorder";
  auto stored = shortcutForKey(keys::ShowHiddenAppsKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, HKShortcut(vk::H, kCGEventFlagMaskControl | kCGEventFlagMaskAlternate));
  EXPECT_TRUE(alerts_.empty());
  // Recording it ran nothing; pressed again it is the hot key, grabbed on the server.
  EXPECT_FALSE(store_->boolForKey(keys::ShowHiddenApps));
  pressControlOptionH();
  EXPECT_TRUE(serveUntil([&] { return store_->boolForKey(keys::ShowHiddenApps); })) << "the hot key never fired";
  window.orderOut();
}

// Under openbox and fluxbox, each binding Super+D to show the desktop, while another client holds
// Ctrl+Alt+K.
class RecorderHearsHeldKeys : public ShortcutRecorderOnX11, public ::testing::WithParamInterface<std::string> {
 protected:
  RecorderHearsHeldKeys() {
    windowManager_ = GetParam();
    windowManagerKeys_ = windowManager_ == "openbox"
                             ? "<keybind key=\"W-d\"><action name=\"ToggleShowDesktop\"/></keybind>"
                             : "Mod4 d :ShowDesktop";
  }
  void press(const std::vector<CGKeyCode>& modifiers, CGKeyCode key) {
    for (CGKeyCode m : modifiers) x_.key(m, true);
    x_.tap(key);
    for (CGKeyCode m : modifiers) x_.key(m, false);
    x_.sync();
  }
};

TEST_P(RecorderHearsHeldKeys, EveryCombinationReachesTheRecorderAndTheKeyboardGoesBackWhenItEnds) {
  auto* other = client("Other");
  ASSERT_NE(other, nullptr);
  ASSERT_NO_FATAL_FAILURE(launchShowingShortcuts());
  platform::Window& window = *window_;
  HKShortcutView* recorder = pane_->showHidenAppsShortCut();
  const xcb_window_t xw = session_->xWindowOf(window);
  std::vector<Alert>& alerts = alerts_;
  // Another client holds Ctrl+Alt+K.
  auto* e = xcb_request_check(x_.connection(),
                              xcb_grab_key_checked(x_.connection(), 0, x_.root(), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1,
                                                   x_.keycodeAt("AC08"), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(e, nullptr);
  const auto [x, y] = rootPoint(window, *recorder, {20, recorder->frame().height() / 2});
  auto startRecording = [&, x = x, y = y] {
    EXPECT_TRUE(x_.activateAndWait(xw));
    kx_test::click(x_, x, y);
    EXPECT_TRUE(serveUntil([&] { return recorder->isRecording(); })) << "the click never started a recording";
    backendRoundTrip();
    EXPECT_FALSE(kx_test::keyboardFree(x_)) << "recording without holding the keyboard";
  };

  ASSERT_NO_FATAL_FAILURE(startRecording());
  const struct {
    const char* held;
    std::vector<CGKeyCode> modifiers;
    CGKeyCode key;
    const char* shown;
  } cases[] = {
      {"by another client", {vk::Control, vk::Option}, 40 /* K */, "Ctrl+Alt+K"},
      {"by the window manager", {vk::Command}, vk::D, "Super+D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    const size_t before = alerts.size();
    press(c.modifiers, c.key);
    ASSERT_TRUE(serveUntil([&] { return alerts.size() > before; })) << c.shown << " never reached the recorder";
    EXPECT_EQ(alerts.back().messageText, std::string("The key combination ") + c.shown + " cannot be used");
    EXPECT_NE(alerts.back().informativeText.find(std::string(c.shown) + " is already grabbed by another program"),
              std::string::npos)
        << alerts.back().informativeText;
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_FALSE(store_->containsKey(keys::ShowHiddenAppsKey));
    // The window manager never heard it: the preferences window was not hidden with the desktop.
    EXPECT_EQ(x_.wmState(xw), 1);
    backendRoundTrip();
    EXPECT_FALSE(kx_test::keyboardFree(x_)) << "the keyboard was let go after the alert";
  }

  // However the recording ends, the keyboard goes back: Escape, another window taking the focus,
  // the window closing.
  x_.tap(vk::Escape);
  EXPECT_TRUE(serveUntil([&] { return !recorder->isRecording() && kx_test::keyboardFree(x_); }))
      << "Escape kept the keyboard";
  ASSERT_NO_FATAL_FAILURE(startRecording());
  EXPECT_TRUE(x_.activateAndWait(other->windows[0]));
  EXPECT_TRUE(serveUntil([&] { return !recorder->isRecording() && kx_test::keyboardFree(x_); }))
      << "the focus went elsewhere and the keyboard stayed";
  ASSERT_NO_FATAL_FAILURE(startRecording());
  kx_test::closeThroughWindowManager(x_, xw);
  EXPECT_TRUE(serveUntil([&] { return !recorder->isRecording() && kx_test::keyboardFree(x_); }))
      << "the window closed and the keyboard stayed";
  EXPECT_FALSE(store_->containsKey(keys::ShowHiddenAppsKey));
}

INSTANTIATE_TEST_SUITE_P(UnderWindowManagers, RecorderHearsHeldKeys, ::testing::Values("openbox", "fluxbox"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace

// A shortcut recorded in the real preferences window on an X session (Xvfb with openbox): the
// launched program's Shortcuts pane, a click on the show-hidden recorder and a key combination
// sent with XTest; the combination is stored, grabbed as a hot key at once, and pressing it again
// runs its action.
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

  ManualExecutor executor_;
  std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(ShortcutRecorderOnX11, ARecordedShortcutWorksAsAHotKeyAtOnce) {
  open();
  // No update check on the network, and the Shortcuts pane is the one shown.
  store_->setBool(false, keys::KSXEnableAutomaticChecks);
  store_->setObject(Value("Shortcuts"), kPrefsSelectedIdentifierKey);
  std::vector<Alert> alerts;
  setAlertAnswerer([&](const Alert& a) {
    alerts.push_back(a);
    return AlertAnswer{0, false};
  });
  delegate_ = std::make_unique<AppDelegate>();
  delegate_->setMoveOffer([] {});
  delegate_->applicationDidFinishLaunching();
  executor_.runUntilIdle();
  delegate_->showPreferecensPane();
  auto& window = delegate_->preferencesWindowController().window();
  auto pane = std::dynamic_pointer_cast<ShortcutsViewController>(
      delegate_->preferencesWindowController().selectedViewController());
  ASSERT_TRUE(pane);
  HKShortcutView* recorder = pane->showHidenAppsShortCut();
  ASSERT_NE(recorder, nullptr);
  const xcb_window_t xw = session_->xWindowOf(window);
  ASSERT_NE(xw, 0u);
  ASSERT_TRUE(serveUntil([&] { return x_.wmState(xw) == 1; })) << "never mapped by the window manager";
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
  EXPECT_TRUE(alerts.empty());
  // Recording it ran nothing; pressed again it is the hot key, grabbed on the server.
  EXPECT_FALSE(store_->boolForKey(keys::ShowHiddenApps));
  pressControlOptionH();
  EXPECT_TRUE(serveUntil([&] { return store_->boolForKey(keys::ShowHiddenApps); })) << "the hot key never fired";
  window.orderOut();
}

}  // namespace

#pragma once
// An X session for tests that drive the switchers' hot keys: the main queue is a manual executor
// that runs at every step, and the switchers' shared objects are reset after each test.

#include <functional>

#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/exec/manual_executor.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/window_switcher_manager.h"

class X11SwitcherFixture : public X11Fixture {
 protected:
  void TearDown() override {
    WindowSwitcherManager::resetSharedInstance();
    HKShortcutMonitor::resetSharedMonitor();
    X11Fixture::TearDown();
  }
  void step() {
    X11Fixture::step();
    exec_.runUntilIdle();
  }
  // The window switcher on its hot key, Alt+Tab: Alt held and Tab pressed once, its panel up.
  void holdAltTab() {
    auto& manager = WindowSwitcherManager::sharedInstance();
    manager.initWindowSwitcher();
    ASSERT_TRUE(manager.registeredShortcut());
    x_.key(platform::vk::Option, true);
    x_.tap(platform::vk::Tab);
    ASSERT_TRUE(pump([&] { return manager.windowSwitcherController().window().isVisible(); }));
  }
  bool pump(const std::function<bool()>& done) {
    x_.sync();
    return kx_test::XSession::waitFor(done, [&] { step(); });
  }
  platform::ManualExecutor exec_;
};

#pragma once
// A shell under test: its own settings store, a simulated desktop with this process on it, the
// manual executor's clock, and the shared objects dropped afterwards.
#include <gtest/gtest.h>

#include <memory>

#include "platform/desktop/desktop_json.h"
#include "platform/exec/manual_executor.h"
#include "platform/settings/settings.h"
#include "platform/testing/temp_folder.h"
#include "shell/common/alert.h"
#include "shell/update_checker.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/switcher.h"
#include "platform/settings/user_defaults.h"
#include "switcher/window_switcher_manager.h"

// Two applications with a window each on one screen.
inline constexpr const char* kDesktopJSON = R"({"screens": [{"frame": [0, 0, 800, 600]}],
    "applications": [{"pid": 1, "name": "A"}, {"pid": 2, "name": "B"}],
    "windows": [{"number": 1, "owner": 1, "bounds": [0, 0, 100, 100]},
                {"number": 2, "owner": 2, "bounds": [0, 0, 100, 100]}]})";

// Settings store and desktop of one test, and the shared objects dropped afterwards.
class ShellWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.created());
    store_ = std::make_unique<platform::Settings>(temp_.path() / "settings");
    scope_ = std::make_unique<ScopedUserDefaults>(*store_);
    auto r = platform::loadDesktopJSON(kDesktopJSON, "t", ".");
    desktop_ = r.valueOr(nullptr);
    platform::Desktop::setCurrent(desktop_);
    clearShownAlerts();
  }
  void TearDown() override {
    setAlertAnswerer({});
    WindowSwitcherManager::resetSharedInstance();
    HKShortcutMonitor::resetSharedMonitor();
    UpdateChecker::resetSharedUpdater();
    Switcher::resetSharedInstance();
    platform::Desktop::setCurrent(nullptr);
    scope_.reset();
    store_.reset();
  }
  platform::HotKeyCenter& hotKeys() { return desktop_->hotKeyCenter(); }

  kx_test::TempFolder temp_{"kx-shell"};
  std::unique_ptr<platform::Settings> store_;
  std::unique_ptr<ScopedUserDefaults> scope_;
  std::shared_ptr<platform::Desktop> desktop_;
};

// The same on the manual executor's clock.
class ShellFixture : public ShellWorld {
 protected:
  platform::ManualExecutor executor_;
};

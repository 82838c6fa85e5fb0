// The launch: every step runs in order, the switcher is created and stored and the launch goes on
// past it, and termination reaches the switcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/desktop/desktop_json.h"
#include "platform/exec/run_loop.h"
#include "platform/settings/settings.h"
#include "platform/testing/temp_folder.h"
#include "shell/app_delegate.h"
#include "switcher/switcher.h"
#include "platform/settings/user_defaults.h"

class ShellLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.created());
    dir_ = temp_.path();
    store_ = std::make_unique<platform::Settings>(dir_ / "settings");
    scope_ = std::make_unique<ScopedUserDefaults>(*store_);
    auto r = platform::loadDesktopJSON(R"({"screens": [{"frame": [0, 0, 800, 600]}],
        "applications": [{"pid": 1, "name": "A"}, {"pid": 2, "name": "B"}],
        "windows": [{"number": 1, "owner": 1, "bounds": [0, 0, 100, 100]},
                    {"number": 2, "owner": 2, "bounds": [0, 0, 100, 100]}]})",
                                       "t", ".");
    desktop_ = r.desktop;
    platform::Desktop::setCurrent(desktop_);
  }
  void TearDown() override {
    Switcher::resetSharedInstance();
    platform::Desktop::setCurrent(nullptr);
    scope_.reset();
    store_.reset();
  }
  kx_test::TempFolder temp_{"kx-shell-launch"};
  std::filesystem::path dir_;
  std::unique_ptr<platform::Settings> store_;
  std::unique_ptr<ScopedUserDefaults> scope_;
  std::shared_ptr<platform::Desktop> desktop_;
};

TEST_F(ShellLaunchTest, TheLaunchReturnsWithTheOneSwitcherStoredAndRunsItsLaterSteps) {
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();  // returns: the tap waits on the main run loop
  ASSERT_NE(delegate.switcher(), nullptr);
  EXPECT_EQ(delegate.switcher(), Switcher::sharedInstance());  // no second switcher, no second tap
  EXPECT_TRUE(delegate.switcher()->isWatching());
  EXPECT_EQ(delegate.launchLog().back(), "launch finished");
  EXPECT_TRUE(store_->containsKey("ShowAppsIndex"));  // the step after the switcher ran
  EXPECT_TRUE(store_->containsKey("CommandKeyIndexMigrated"));

  // The main run loop serves the tap once main runs it.
  desktop_->postEvent(platform::CGEvent::flagsChanged(platform::kCGEventFlagMaskCommand));
  desktop_->postEvent(platform::CGEvent::keyboard(platform::vk::Tab, true, platform::kCGEventFlagMaskCommand));
  platform::RunLoop::main().runOnce(std::chrono::milliseconds(100));
  EXPECT_NE(delegate.switcher()->appWindow(), nullptr);
  delegate.switcher()->hideAppWindow();

  // Termination makes it stop watching: keys pass untouched afterwards.
  EXPECT_TRUE(delegate.applicationShouldTerminate());
  EXPECT_FALSE(delegate.switcher()->isWatching());
  desktop_->clearActions();
  desktop_->sendEvent(platform::CGEvent::keyboard(platform::vk::Tab, true, platform::kCGEventFlagMaskCommand));
  ASSERT_EQ(desktop_->actions().size(), 1u);
  EXPECT_EQ(desktop_->actions()[0].kind, platform::DesktopAction::Kind::KeyDelivered);
}

TEST_F(ShellLaunchTest, AnUntrustedProcessFinishesItsLaunchWithoutASwitcher) {
  desktop_->setProcessTrusted(false);
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(delegate.switcher(), nullptr);
  EXPECT_EQ(delegate.launchLog().back(), "launch finished");
  EXPECT_TRUE(store_->containsKey("ShowAppsIndex"));
  EXPECT_TRUE(delegate.applicationShouldTerminate());
}

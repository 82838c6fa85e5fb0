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
#include "shell/tests/shell_fixture.h"
#include "shell/update_checker.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/switcher.h"
#include "switcher/window_switcher_manager.h"
#include "platform/settings/user_defaults.h"

// The real run loop serves the tap here, so no manual executor is installed.
class ShellLaunchTest : public ShellWorld {};

TEST_F(ShellLaunchTest, TheLaunchReturnsWithTheOneSwitcherStoredAndRunsItsLaterSteps) {
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();  // returns: the tap waits on the main run loop
  ASSERT_NE(delegate.switcher(), nullptr);
  EXPECT_EQ(delegate.switcher(),
            Switcher::sharedInstance(Switcher::facetsOf(*desktop_)));  // no second switcher, no second tap
  EXPECT_TRUE(delegate.switcher()->isWatching());
  EXPECT_EQ(delegate.launchLog().back(), "launch finished");
  EXPECT_TRUE(store_->containsKey("ShowAppsIndex"));  // the step after the switcher ran
  EXPECT_TRUE(store_->containsKey("CommandKeyIndexMigrated"));

  // The main run loop serves the tap once main runs it.
  desktop_->input().postEvent(platform::CGEvent::flagsChanged(platform::kCGEventFlagMaskCommand));
  desktop_->input().postEvent(platform::CGEvent::keyboard(platform::vk::Tab, true, platform::kCGEventFlagMaskCommand));
  platform::RunLoop::main().runOnce(std::chrono::milliseconds(100));
  EXPECT_NE(delegate.switcher()->appWindow(), nullptr);
  delegate.switcher()->hideAppWindow();

  // Termination makes it stop watching: keys pass untouched afterwards.
  EXPECT_TRUE(delegate.applicationShouldTerminate());
  EXPECT_FALSE(delegate.switcher()->isWatching());
  desktop_->actionLog().clearActions();
  desktop_->input().sendEvent(platform::CGEvent::keyboard(platform::vk::Tab, true, platform::kCGEventFlagMaskCommand));
  ASSERT_EQ(desktop_->actionLog().actions().size(), 1u);
  EXPECT_EQ(desktop_->actionLog().actions()[0].kind, platform::DesktopAction::Kind::KeyDelivered);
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

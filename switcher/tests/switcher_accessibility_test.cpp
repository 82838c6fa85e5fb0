// The accessibility element wrapper, Dock badges and the running-application additions.
#include <gtest/gtest.h>

#include <fstream>

#include "switcher/accessibility/ua_accessibility_element.h"
#include "switcher/badge_utils.h"
#include "switcher/running_application_additions.h"
#include "switcher_fixture.h"

using namespace platform;

namespace {
// Describes a Dock process with the prohibited activation policy, three applications, one Mail
// window, and Dock tiles with status labels. Calendar has a tile but no running application.
const char* kDockDesktop = R"({
  "screens": [{"frame": [0, 0, 1440, 900]}],
  "applications": [
    {"pid": 10, "name": "Dock", "bundleIdentifier": "com.apple.dock", "activationPolicy": "prohibited"},
    {"pid": 11, "name": "Mail", "bundlePath": "/Applications/Mail.app"},
    {"pid": 12, "name": "Web Browser", "bundlePath": "/Applications/Browser.app"},
    {"pid": 13, "name": "Notes", "bundlePath": "/Applications/Notes.app"}
  ],
  "windows": [{"number": 5, "owner": 11, "title": "Inbox", "bounds": [100, 100, 600, 400]}],
  "dock": [
    {"title": "Calendar", "statusLabel": "9"},
    {"title": "Mail", "statusLabel": "3"},
    {"title": "Web Browser", "statusLabel": "1"},
    {"title": "Notes"}
  ]
})";
}  // namespace

class SwitcherAccessibilityTest : public SwitcherFixture {};

struct DockBadgeCase {
  pid_t pid;
  const char* expected;
};

// badgeText finds the application's Dock tile and returns its status label. The cases cover
// matching by bundle name, falling back to the localised name, and a tile with no label giving an
// empty string.
TEST_F(SwitcherAccessibilityTest, DockBadgeText) {
  load(kDockDesktop);
  const DockBadgeCase cases[] = {
      {11, "3"},  // by the bundle's name
      {12, "1"},  // the bundle's name differs from the tile's title: the localised name second
      {13, ""},   // a tile without a label
  };
  for (const auto& c : cases)
    EXPECT_EQ(running_app::badgeText(*desktop_->workspace().runningApplicationWithProcessIdentifier(c.pid)),
              c.expected);
  // A stale tile of an application that is not running never matches.
  EXPECT_EQ(BadgeUtils::badgeValueByName("Calendar"), "");
  // No Dock process: no badges.
  desktop_->workspace().runningApplicationWithProcessIdentifier(10)->forceTerminate();
  EXPECT_EQ(BadgeUtils::badgeValueByName("Mail"), "");
}

// Two wrappers built from separate AXWindows queries compare equal and hash alike, so they can
// serve as keys for the same window.
TEST_F(SwitcherAccessibilityTest, WindowElementsCompareEqualAndSetTheirFrameWithAThreshold) {
  load(kDockDesktop);
  UAAccessibilityElement app(AXUIElementCreateApplication(11));
  const auto windows = app.arrayForKey("AXWindows");
  ASSERT_TRUE(windows && windows->size() == 1u);
  auto first = UAAccessibilityElement::initWithAXElement(windows->at(0).element);
  auto second = UAAccessibilityElement::initWithAXElement(app.arrayForKey("AXWindows")->at(0).element);
  EXPECT_TRUE(first->isEqual(*second));
  EXPECT_EQ(first->hash(), second->hash());
  EXPECT_EQ(first->processIdentifier(), 11);
  EXPECT_EQ(first->stringForKey("AXTitle"), "Inbox");
  // A string attribute read as a number gives nullopt rather than a conversion.
  EXPECT_EQ(first->numberForKey("AXTitle"), std::nullopt);
  EXPECT_EQ(first->frame(), Rect(100, 100, 600, 400));

  // Clearing the log means only the writes made by setFrame are counted below.
  desktop_->actionLog().clearActions();
  first->setFrame(Rect(100, 100, 600, 400));  // the current frame: nothing written
  EXPECT_TRUE(desktop_->actionLog().actions().empty());
  // Width and height grow by 10 each, which is below the threshold. Only AXPosition is written,
  // and the frame keeps its old size.
  first->setFrame(Rect(150, 120, 610, 410));  // below the threshold: moved, not resized
  ASSERT_EQ(desktop_->actionLog().actions().size(), 1u);
  EXPECT_EQ(desktop_->actionLog().actions()[0].text, "AXPosition");
  EXPECT_EQ(first->frame(), Rect(150, 120, 600, 400));
  desktop_->actionLog().clearActions();
  // A 300-point width change exceeds the threshold, so the size is written before the position.
  first->setFrame(Rect(0, 0, 900, 400));  // resized, then moved; the size already holds after the move
  ASSERT_EQ(desktop_->actionLog().actions().size(), 2u);
  EXPECT_EQ(desktop_->actionLog().actions()[0].text, "AXSize");
  EXPECT_EQ(desktop_->actionLog().actions()[1].text, "AXPosition");
  EXPECT_EQ(first->frame(), Rect(0, 0, 900, 400));
}

// Once the owning process ends, the wrappers answer with failure values: pid -1, nullopt, a null
// frame, and not movable. Wrapping an empty AXUIElement yields nullptr.
TEST_F(SwitcherAccessibilityTest, AnElementWhoseProcessWentAnswersFailures) {
  load(kDockDesktop);
  UAAccessibilityElement app(AXUIElementCreateApplication(11));
  auto window = UAAccessibilityElement::initWithAXElement(app.arrayForKey("AXWindows")->at(0).element);
  desktop_->workspace().runningApplicationWithProcessIdentifier(11)->terminate();
  EXPECT_EQ(app.processIdentifier(), -1);
  EXPECT_EQ(app.stringForKey("AXTitle"), std::nullopt);
  EXPECT_TRUE(window->frame().isNull());
  EXPECT_FALSE(window->isMovable());
  EXPECT_EQ(UAAccessibilityElement::initWithAXElement(AXUIElement()), nullptr);
}

TEST_F(SwitcherAccessibilityTest, SystemWideElementAndTrust) {
  load(kDockDesktop);
  // systemWideElement hands out one shared instance. Revoking trust makes its attribute reads
  // fail, and the permission alert title embeds the given application name.
  auto sys = UASystemWideElement::systemWideElement();
  EXPECT_EQ(sys, UASystemWideElement::systemWideElement());
  EXPECT_EQ(sys->stringForKey("AXRole"), "AXSystemWide");
  EXPECT_TRUE(UAUniversalAccessHelper::isAccessibilityTrusted());
  desktop_->setProcessTrusted(false);
  EXPECT_FALSE(UAUniversalAccessHelper::isAccessibilityTrusted());
  EXPECT_EQ(sys->stringForKey("AXRole"), std::nullopt);
  EXPECT_EQ(UAUniversalAccessHelper::permissionAlert("Kestrix").title, "Kestrix Requires Universal Access");
}

TEST_F(SwitcherAccessibilityTest, AgentBundlesAndWindowQueries) {
  const auto bundle = dir_ / "Helper.app";
  std::filesystem::create_directories(bundle / "Contents");
  // Helper's Info.plist sets LSUIElement to true, which makes it an agent. Plain's bundle path
  // does not exist, so Plain is not one.
  std::ofstream(bundle / "Contents" / "Info.plist") << "<plist><dict><key>LSUIElement</key>\n  <true/></dict></plist>";
  load(std::string(R"({"screens": [{"frame": [0, 0, 800, 600]}], "applications": [
      {"pid": 1, "name": "Helper", "bundlePath": ")") +
       bundle.string() + R"("},
      {"pid": 2, "name": "Plain", "bundlePath": "/nonexistent/Plain.app"}],
    "windows": [{"number": 1, "owner": 2, "title": "Doc", "bounds": [0, 0, 100, 100]},
                {"number": 2, "owner": 2, "title": "", "bounds": [0, 0, 100, 100]},
                {"number": 3, "owner": 2, "title": "Ghost", "alpha": 0, "bounds": [0, 0, 100, 100]}]})");
  EXPECT_TRUE(running_app::isAgent(*desktop_->workspace().runningApplicationWithProcessIdentifier(1)));
  EXPECT_FALSE(running_app::isAgent(*desktop_->workspace().runningApplicationWithProcessIdentifier(2)));
  const auto windows = running_app::windowsList(desktop_->windowServer(), desktop_->workspace(),
                                                *desktop_->workspace().runningApplicationWithProcessIdentifier(2));
  // Of Plain's three windows, windowsList keeps only "Doc" and drops the untitled one and the one
  // with alpha 0. allWindowsList still returns all three.
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].name, "Doc");
  EXPECT_EQ(running_app::allWindowsList(desktop_->windowServer()).size(), 3u);
  EXPECT_TRUE(running_app::hasWindows(desktop_->windowServer()));
}

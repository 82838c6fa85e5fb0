// Accessibility application and window elements over the simulated desktop: the screen of a
// window by largest overlap, focusing by direction scores, minimising, Spaces, and observers told
// on the main queue.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/exec/manual_executor.h"
#include "switcher/accessibility/ua_application.h"
#include "switcher/accessibility/ua_window.h"
#include "switcher/tests/switcher_fixture.h"

using namespace platform;
using Kind = DesktopAction::Kind;

namespace {

// Two screens side by side (top-left coordinates: the left one 0..1440, the right one 1440..2880).
// The focused window F (App0, centre 700, 500) and candidates around it.
const char* kDesktop = R"({
  "screens": [{"frame": [0, 0, 1440, 900], "visibleFrame": [0, 70, 1440, 808]},
              {"frame": [1440, 0, 1440, 900], "visibleFrame": [1440, 0, 1440, 877]}],
  "applications": [{"pid": 101, "name": "App0"}, {"pid": 102, "name": "App1"}, {"pid": 103, "name": "App2"},
                   {"pid": 104, "name": "Hidden", "hidden": true}],
  "windows": [
    {"number": 1, "owner": 101, "title": "F", "bounds": [600, 450, 200, 100]},
    {"number": 2, "owner": 102, "title": "West", "bounds": [200, 450, 200, 100]},
    {"number": 3, "owner": 102, "title": "NorthWest", "bounds": [450, 300, 100, 100]},
    {"number": 4, "owner": 103, "title": "Level", "bounds": [1000, 450, 200, 100]},
    {"number": 5, "owner": 103, "title": "Across", "bounds": [1300, 100, 600, 300]},
    {"number": 6, "owner": 103, "title": "Down", "minimized": true, "bounds": [600, 800, 200, 100]},
    {"number": 7, "owner": 104, "title": "Unseen", "bounds": [600, 800, 200, 100]}
  ],
  "order": [101, 102, 103]
})";

class UAWindowTest : public SwitcherFixture {
 protected:
  void SetUp() override {
    SwitcherFixture::SetUp();
    load(kDesktop);
  }
  std::shared_ptr<UAWindow> window(uint32_t number, pid_t pid) {
    return std::make_shared<UAWindow>(AXUIElement(desktop_, AXUIElement::Kind::Window, pid, number));
  }
  static std::vector<std::string> titles(const UAWindow::List& list) {
    std::vector<std::string> out;
    for (const auto& w : list) out.push_back(w->title().value_or("?"));
    return out;
  }
  ManualExecutor exec_;
};

TEST_F(UAWindowTest, ScreenIsTheOneHoldingMostOfTheWindow) {
  EXPECT_EQ(window(1, 101)->screen()->displayID, 1u);
  // 140 points on the left screen, 460 on the right one.
  EXPECT_EQ(window(5, 103)->screen()->displayID, 2u);
  auto w = window(5, 103);
  w->setPosition({800, 100});  // now all of it on the left screen
  EXPECT_EQ(w->screen()->displayID, 1u);
  w->setPosition({5000, 5000});
  EXPECT_FALSE(w->screen());
  w->moveToScreen(desktop_->screenLayout().screens()[1]);
  EXPECT_EQ(w->frame().origin, (Point{1440, 23}));  // the right screen's top-left less its menu bar
  EXPECT_EQ(w->screen()->displayID, 2u);
}

TEST_F(UAWindowTest, FocusedWindowAndTheOthers) {
  auto focused = UAWindow::focusedWindow();
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->title(), std::string("F"));
  EXPECT_EQ(focused->windowID(), 1u);
  EXPECT_TRUE(focused->isNormalWindow());
  EXPECT_FALSE(focused->isSheet());
  EXPECT_TRUE(focused->isOnScreen());
  EXPECT_EQ(titles(focused->otherWindowsOnAllScreens()),
            (std::vector<std::string>{"West", "NorthWest", "Level", "Across"}));  // not minimised, not hidden
  EXPECT_EQ(titles(focused->otherWindowsOnSameScreen()), (std::vector<std::string>{"West", "NorthWest", "Level"}));
  EXPECT_EQ(UAWindow::allWindows().size(), 7u);
  desktop_->setProcessTrusted(false);
  EXPECT_FALSE(UAWindow::focusedWindow());
  EXPECT_TRUE(UAWindow::visibleWindows().empty());
  EXPECT_TRUE(UAApplication::runningApplications().empty());
}

TEST_F(UAWindowTest, DirectionScores) {
  // West: straight left scores its plain distance; the one 45 degrees above-left r / cos(pi/8).
  auto west = UAWindow::windowsInDirection([](double a) { return M_PI - std::abs(a); },
                                           [](double dx, double) { return dx >= 0; });
  ASSERT_EQ(west.size(), 2u);
  EXPECT_EQ(west[0].win->title(), std::string("NorthWest"));
  EXPECT_NEAR(west[0].score, std::hypot(200, 150) / std::cos(std::atan2(150, 200) / 2), 1e-9);
  EXPECT_DOUBLE_EQ(west[1].score, 400);
  auto focused = UAWindow::focusedWindow();
  EXPECT_EQ(titles(focused->windowsToWest()), (std::vector<std::string>{"NorthWest", "West"}));
  EXPECT_EQ(titles(focused->windowsToEast()), (std::vector<std::string>{"Level", "Across"}));
  // A window level with the focused one is never offered north or south.
  EXPECT_EQ(titles(focused->windowsToNorth()), (std::vector<std::string>{"NorthWest", "Across"}));
  EXPECT_TRUE(focused->windowsToSouth().empty());
  // Focusing east brings Level's application forward with that window main.
  EXPECT_TRUE(focused->focusWindowRight());
  EXPECT_EQ(desktop_->workspace().frontmostApplication()->processIdentifier(), 103);
  EXPECT_EQ(UAWindow::focusedWindow()->title(), std::string("Level"));
  EXPECT_FALSE(focused->focusWindowDown());
}

TEST_F(UAWindowTest, DiagonalScoreIsDistanceOverCosineOfAnEighthTurn) {
  // A candidate exactly 45 degrees above-left of the focused window's centre (700, 500).
  desktop_->addWindow({8, 102, "Diagonal", 0, 1.0, Rect(400 - 100, 200 - 50, 200, 100)});
  auto west = UAWindow::windowsInDirection([](double a) { return M_PI - std::abs(a); },
                                           [](double dx, double) { return dx >= 0; });
  bool found = false;
  for (const auto& s : west)
    if (s.win->title() == std::string("Diagonal")) {
      found = true;
      EXPECT_NEAR(s.score, std::hypot(300, 300) / std::cos(M_PI / 8), 1e-9);
    }
  EXPECT_TRUE(found);
}

TEST_F(UAWindowTest, MinimiseMaximiseAndSpaces) {
  auto w = window(2, 102);
  EXPECT_TRUE(w->minimize());
  EXPECT_TRUE(w->isWindowMinimized());
  EXPECT_FALSE(w->isOnScreen());
  EXPECT_TRUE(w->unMinimize());
  EXPECT_FALSE(w->setWindowProperty("AXMinimized", AXValue::ofString("yes")));
  w->maximize();
  EXPECT_EQ(w->frame(), Rect(0, 22, 1440, 808));  // the left screen without menu bar and Dock
  desktop_->actionLog().clearActions();
  w->moveToSpace(17);
  EXPECT_EQ(desktop_->input().pendingEventCount(), 0u);
  w->moveToSpace(0);
  ASSERT_EQ(desktop_->input().pendingEventCount(), 4u);  // move, press, Control-0, key-up
  desktop_->input().dispatchPendingEvents();
  bool sawControlZero = false;
  for (const auto& a : desktop_->actionLog().actions())
    if (a.kind == Kind::KeyDelivered && a.keyCode == 29 && a.flags == kCGEventFlagMaskControl && a.down)
      sawControlZero = true;
  EXPECT_TRUE(sawControlZero);
  exec_.advance(std::chrono::milliseconds(499));
  EXPECT_EQ(desktop_->input().pendingEventCount(), 0u);
  exec_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(desktop_->input().pendingEventCount(), 2u);  // the release and the move back, half a second later
}

TEST_F(UAWindowTest, ObserversAreToldOnTheMainQueueUntilRemoved) {
  auto app = UAApplication::applicationWithRunningApplication(
      desktop_->workspace().runningApplicationWithProcessIdentifier(102));
  std::vector<std::string> told;
  auto west = window(2, 102);
  ASSERT_TRUE(app->observeNotification(kAXWindowMovedNotification, *west,
                                       [&](const std::shared_ptr<UAWindow>& w) { told.push_back(*w->title()); }));
  ASSERT_TRUE(
      app->observeNotification(kAXWindowMiniaturizedNotification, *app,
                               [&](const std::shared_ptr<UAWindow>& w) { told.push_back("min " + *w->title()); }));
  west->setPosition({10, 10});
  EXPECT_TRUE(told.empty());  // not inside the change
  window(3, 102)->minimize();
  window(1, 101)->setPosition({10, 10});  // another process
  exec_.runUntilIdle();
  EXPECT_EQ(told, (std::vector<std::string>{"West", "min NorthWest"}));
  app->unobserveNotification(kAXWindowMovedNotification, *west);
  west->setPosition({20, 20});
  exec_.runUntilIdle();
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(app->observedElementCount(), 1u);
  // A gone application cannot be observed.
  auto gone = std::make_shared<UAApplication>(AXUIElement(desktop_, AXUIElement::Kind::Application, 999, 0));
  EXPECT_FALSE(gone->observeNotification(kAXWindowMovedNotification, *gone, [](const auto&) {}));
  // Dropped with a notification on its way: nothing is called.
  window(3, 102)->unMinimize();
  window(3, 102)->minimize();
  app.reset();
  exec_.runUntilIdle();
  EXPECT_EQ(told.size(), 2u);
}

TEST_F(UAWindowTest, ApplicationWindowsAndControl) {
  auto app = UAApplication::applicationWithRunningApplication(
      desktop_->workspace().runningApplicationWithProcessIdentifier(103));
  EXPECT_EQ(app->title(), std::string("App2"));
  EXPECT_EQ(app->windows().size(), 3u);
  EXPECT_EQ(app->visibleWindows().size(), 2u);  // not the minimised one
  desktop_->addWindow({9, 103, "Late", 0, 1.0, Rect(0, 0, 10, 10)});
  EXPECT_EQ(app->windows().size(), 3u);  // cached
  app->dropWindowsCache();
  EXPECT_EQ(app->windows().size(), 4u);
  EXPECT_TRUE(app->hide());
  EXPECT_TRUE(app->isHidden());
  EXPECT_TRUE(app->visibleWindows().empty());
  EXPECT_TRUE(app->unhide());
  EXPECT_TRUE(app->kill());
  EXPECT_FALSE(desktop_->workspace().runningApplicationWithProcessIdentifier(103));
  EXPECT_FALSE(app->kill9());
}
}  // namespace

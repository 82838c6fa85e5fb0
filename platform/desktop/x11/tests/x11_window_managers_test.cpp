// The switcher under more than one window manager (openbox, fluxbox): a switch, the order it
// lists, which windows it lists, and a switch with nothing to list, on each.
#include <xcb/xcb.h>

#include "platform/desktop/x11/tests/x11_fixture.h"
#include "switcher/app_list_manager.h"

using namespace platform;

namespace {

class X11UnderWindowManager : public X11Fixture, public ::testing::WithParamInterface<const char*> {
 protected:
  X11UnderWindowManager() { windowManager_ = GetParam(); }

  bool panelUp() { return panel() != nullptr; }
  // The pids the switcher lists as its panel comes up (the list of the switch in progress).
  std::vector<pid_t> shownList() {
    std::vector<pid_t> out;
    if (switcher_ && switcher_->appsList())
      for (const auto& a : *switcher_->appsList()) out.push_back(a->processIdentifier());
    return out;
  }
  // Super+Tab and the release, waiting until the window manager made the window active.
  void switchOnceTo(xcb_window_t expected) {
    x_.key(vk::Command, true);
    x_.tap(vk::Tab);
    ASSERT_TRUE(pumpUntil([&] { return panelUp(); }));
    x_.key(vk::Command, false);
    EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == expected; })) << x_.activeWindow();
    EXPECT_TRUE(pumpUntil([&] { return !panelUp() && !session_->keyboardGrabbed(); }));
  }
  // Replaces the window manager's stacking list (bottom to top), as one that updates it late does.
  void setStacking(const std::vector<xcb_window_t>& bottomToTop) {
    const xcb_atom_t stacking = x_.atom("_NET_CLIENT_LIST_STACKING");
    xcb_change_property(x_.connection(), XCB_PROP_MODE_REPLACE, x_.root(), stacking, XCB_ATOM_WINDOW, 32,
                        uint32_t(bottomToTop.size()), bottomToTop.data());
    x_.sync();
  }
};

TEST_P(X11UnderWindowManager, SuperTabReleaseActivatesTheApplicationUsedBefore) {
  auto* a = client("Alpha");
  auto* b = client("Beta");
  ASSERT_TRUE(a && b);
  for (auto* c : {a, b}) ASSERT_TRUE(x_.activateAndWait(c->windows[0]));
  open();
  startSwitcher();
  ASSERT_NO_FATAL_FAILURE(switchOnceTo(a->windows[0]));
  ASSERT_NO_FATAL_FAILURE(switchOnceTo(b->windows[0]));
}

TEST_P(X11UnderWindowManager, OrderFollowsActivationsNotAStackingListThatLags) {
  auto* a = client("Alpha");
  auto* b = client("Beta");
  auto* c = client("Gamma");
  ASSERT_TRUE(a && b && c);
  open();
  startSwitcher();
  // Activated through the window manager while the session watches: Alpha, Beta, then Gamma.
  for (auto* k : {a, b, c}) {
    ASSERT_TRUE(x_.activateAndWait(k->windows[0]));
    ASSERT_TRUE(pumpUntil([&] { return desktop_->workspace().frontmostApplication() == app(k->pid); }));
  }
  // The stacking list still has Beta on top and Gamma at the bottom.
  setStacking({c->windows[0], a->windows[0], b->windows[0]});
  serveQueued();
  EXPECT_EQ(AppListManager(&desktop_->workspace(), &desktop_->windowServer()).getAppList().size(), 3u);
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pumpUntil([&] { return panelUp(); }));
  EXPECT_EQ(shownList(), (std::vector<pid_t>{c->pid, b->pid, a->pid}));
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == b->windows[0]; })) << x_.activeWindow();
  // The stacking list lags again (Alpha above Gamma): Gamma, used before Beta, comes next.
  EXPECT_TRUE(pumpUntil([&] { return !panelUp() && !session_->keyboardGrabbed(); }));
  setStacking({c->windows[0], a->windows[0], b->windows[0]});
  serveQueued();
  ASSERT_NO_FATAL_FAILURE(switchOnceTo(c->windows[0]));
}

TEST_P(X11UnderWindowManager, DockAndDesktopWindowsAreNotInThePanel) {
  auto* desktopWindow = client("DesktopIcons", {"--type", "DESKTOP"});
  auto* dock = client("Panel", {"--strut", "0,0,0,30"});
  auto* toolbox = client("Toolbox", {"--type", "UTILITY"});
  auto* term = client("XTerm");
  auto* calc = client("XCalc");
  ASSERT_TRUE(desktopWindow && dock && toolbox && term && calc);
  for (auto* k : {term, calc}) ASSERT_TRUE(x_.activateAndWait(k->windows[0]));
  open();
  startSwitcher();
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pumpUntil([&] { return panelUp(); }));
  EXPECT_EQ(shownList(), (std::vector<pid_t>{calc->pid, term->pid}));

  x_.key(vk::Command, false);
  // One step from XCalc lands on XTerm, not on XCalc again.
  EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == term->windows[0]; })) << x_.activeWindow();
}

TEST_P(X11UnderWindowManager, ASwitchWithNothingToListEndsAndTheNextOneShows) {
  auto* a = client("Alpha");
  auto* b = client("Beta");
  ASSERT_TRUE(a && b);
  for (auto* c : {a, b}) ASSERT_TRUE(x_.activateAndWait(c->windows[0]));
  open();
  startSwitcher();
  // Every window minimised: nothing to list.
  for (auto* c : {a, b}) ASSERT_TRUE(app(c->pid)->hide());
  ASSERT_TRUE(pumpUntil([&] { return x_.wmState(a->windows[0]) == 3 && x_.wmState(b->windows[0]) == 3; }));
  ASSERT_TRUE(pumpUntil([&] { return app(a->pid)->isHidden() && app(b->pid)->isHidden(); }));
  for (bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "ended with Escape" : "ended by the release");
    x_.key(vk::Command, true);
    x_.tap(vk::Tab);
    // The switch holds the keyboard though it shows nothing, so it hears its end.
    ASSERT_TRUE(pumpUntil([&] { return switcher_->switchedApp(); }));
    EXPECT_TRUE(session_->keyboardGrabbed());
    EXPECT_FALSE(panelUp());
    if (escape) {
      x_.tap(vk::Escape);
      EXPECT_TRUE(pumpUntil([&] { return !switcher_->switchedApp() && !session_->keyboardGrabbed(); }));
    }
    x_.key(vk::Command, false);
    EXPECT_TRUE(pumpUntil([&] { return !switcher_->switchedApp() && !session_->keyboardGrabbed(); }));
  }
  // Windows back: the next switch shows its panel and switches.
  ASSERT_TRUE(app(a->pid)->unhide());
  ASSERT_TRUE(pumpUntil([&] { return x_.activeWindow() == a->windows[0]; }));
  ASSERT_TRUE(app(b->pid)->unhide());
  ASSERT_TRUE(pumpUntil([&] { return x_.activeWindow() == b->windows[0]; }));
  ASSERT_TRUE(pumpUntil(
      [&] { return AppListManager(&desktop_->workspace(), &desktop_->windowServer()).getAppList().size() == 2; }));
  ASSERT_NO_FATAL_FAILURE(switchOnceTo(a->windows[0]));
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, X11UnderWindowManager, ::testing::Values("openbox", "fluxbox"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

// The switcher on a real X server: Super+Tab switching, its keys and the ways a switch ends.
#include <signal.h>
#include <xcb/xcb.h>

#include "platform/desktop/x11/tests/x11_switcher_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"
#include "platform/exec/manual_executor.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/window_switcher_manager.h"

using namespace platform;

namespace {

class X11Switch : public X11Fixture {
 protected:
  // Three clients, activated Alpha, Beta, Gamma: Gamma is in front, then Beta, then Alpha.
  void startThree(const std::string& layout = "") {
    if (!layout.empty()) {
      ASSERT_TRUE(x_.setLayout(layout)) << "setxkbmap " << layout;
    }
    a_ = client("Alpha");
    b_ = client("Beta");
    c_ = client("Gamma");
    ASSERT_TRUE(a_ && b_ && c_);
    for (auto* c : {a_, b_, c_}) ASSERT_TRUE(x_.activateAndWait(c->windows[0]));
    open();
    startSwitcher();
    ASSERT_EQ(desktop_->workspace().applicationsInFrontToBackOrder(), (std::vector<pid_t>{c_->pid, b_->pid, a_->pid}));
  }
  bool panelUp() { return panel() != nullptr; }
  // Holds Super and presses Tab: the panel comes up with the second application selected.
  void holdSuperTab() {
    x_.key(vk::Command, true);
    x_.tap(vk::Tab);
    ASSERT_TRUE(pumpUntil([&] { return panelUp(); }));
  }
  std::string transcript() {
    std::string out;
    for (const auto& a : desktop_->actionLog().actions()) out += describe(a, desktop_.get()) + "\n";
    return out;
  }

  kx_test::XSession::Client *a_ = nullptr, *b_ = nullptr, *c_ = nullptr;
};

TEST_F(X11Switch, HoldSuperTabTabReleaseActivatesTheThirdApplication) {
  startThree();
  ASSERT_NO_FATAL_FAILURE(holdSuperTab());
  EXPECT_TRUE(session_->keyboardGrabbed());
  x_.tap(vk::Tab);
  serveQueued();
  EXPECT_TRUE(panelUp());
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == a_->windows[0]; }));
  EXPECT_FALSE(panelUp());
  EXPECT_FALSE(session_->keyboardGrabbed());
}

TEST_F(X11Switch, CapsLockOnStillTriggersAndSwitches) {
  startThree();
  x_.tap(vk::CapsLock);
  ASSERT_NO_FATAL_FAILURE(holdSuperTab());
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == b_->windows[0]; }));
  EXPECT_TRUE(pumpUntil([&] { return !session_->keyboardGrabbed(); }));
  x_.tap(vk::CapsLock);
}

TEST_F(X11Switch, RightSuperCountsAndMixedSidesHoldTheSwitch) {
  startThree();
  // Left and right Super both down; releasing the left one keeps the switch going.
  x_.key(vk::Command, true);
  x_.key(54, true);  // right Command
  x_.tap(vk::Tab);
  ASSERT_TRUE(pumpUntil([&] { return panelUp(); }));
  x_.key(vk::Command, false);
  serveQueued();
  EXPECT_TRUE(panelUp());
  x_.key(54, false);
  EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == b_->windows[0]; }));
  EXPECT_FALSE(session_->keyboardGrabbed());
}

TEST_F(X11Switch, FastTapStillSwitchesToThePreviousApplication) {
  startThree();
  // All four keys reach the server before the switcher sees the first: the modifier is up by
  // the time the keyboard is grabbed.
  x_.key(vk::Command, true);
  x_.key(vk::Tab, true);
  x_.key(vk::Tab, false);
  x_.key(vk::Command, false);
  x_.sync();
  EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == b_->windows[0]; }));
  EXPECT_TRUE(pumpUntil([&] { return !panelUp() && !session_->keyboardGrabbed(); }));
}

TEST_F(X11Switch, TriggerHeldByAnotherProgramIsAClearError) {
  auto* a = client("Alpha");
  ASSERT_TRUE(a);
  open();
  platform::x11::Keymap keymap;
  ASSERT_TRUE(keymap.load(x_.connection()));
  const auto tab = keymap.keycodesOf(vk::Tab);
  ASSERT_FALSE(tab.empty());
  auto* e = xcb_request_check(x_.connection(), xcb_grab_key_checked(x_.connection(), 0, x_.root(), XCB_MOD_MASK_4,
                                                                    tab[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(e, nullptr);
  auto grabbed = session_->grabTrigger(vk::Tab, kCGEventFlagMaskCommand);
  ASSERT_FALSE(grabbed.ok());
  EXPECT_NE(grabbed.errorMessage().find("Super+Tab"), std::string::npos) << grabbed.errorMessage();
  EXPECT_NE(grabbed.errorMessage().find("already grabbed"), std::string::npos) << grabbed.errorMessage();
}

TEST_F(X11Switch, HHidesTheSelectedApplication) {
  startThree();
  ASSERT_NO_FATAL_FAILURE(holdSuperTab());
  x_.tap(vk::H);
  EXPECT_TRUE(pumpUntil([&] { return x_.wmState(b_->windows[0]) == 3; }));
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] { return !panelUp() && !session_->keyboardGrabbed(); }));
}

TEST_F(X11Switch, QClosesTheSelectedApplication) {
  startThree();
  ASSERT_NO_FATAL_FAILURE(holdSuperTab());
  x_.tap(vk::Q);
  x_.sync();
  std::optional<std::string> line;
  ASSERT_TRUE(pumpUntil([&] { return (line = x_.readLine(*b_, std::chrono::milliseconds(1))).has_value(); }))
      << transcript();
  EXPECT_EQ(*line, "close " + std::to_string(b_->windows[0]));
  EXPECT_TRUE(x_.waitExit(*b_, std::chrono::seconds(5)));
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] { return !panelUp() && !session_->keyboardGrabbed(); }));
}

TEST_F(X11Switch, EscapeChangesNothingAndLetsTheKeyboardGo) {
  startThree();
  ASSERT_NO_FATAL_FAILURE(holdSuperTab());
  x_.tap(vk::Escape);
  EXPECT_TRUE(pumpUntil([&] { return !panelUp() && !session_->keyboardGrabbed(); }));
  const size_t actionsBefore = desktop_->actionLog().actions().size();
  x_.key(vk::Command, false);
  serveQueued();  // the release has been handled: nothing was asked of the window manager
  for (size_t i = actionsBefore; i < desktop_->actionLog().actions().size(); ++i)
    EXPECT_NE(desktop_->actionLog().actions()[i].kind, platform::DesktopAction::Kind::Activate) << i;
  EXPECT_EQ(x_.activeWindow(), c_->windows[0]);
}

// The session reads again only the window whose properties changed; whichever of them changed, the
// next panel shows it.
TEST_F(X11Switch, AWindowThatTurnsIntoADockLeavesTheNextPanel) {
  startThree();
  auto listed = [&] {
    std::vector<pid_t> out;
    if (switcher_->appsList())
      for (const auto& a : *switcher_->appsList()) out.push_back(a->processIdentifier());
    return out;
  };
  auto endSwitch = [&] {
    x_.tap(vk::Escape);
    ASSERT_TRUE(pumpUntil([&] { return !panelUp() && !session_->keyboardGrabbed(); }));
    x_.key(vk::Command, false);
  };
  ASSERT_NO_FATAL_FAILURE(holdSuperTab());
  EXPECT_EQ(listed(), (std::vector<pid_t>{c_->pid, b_->pid, a_->pid}));
  const double widthOfThree = panel()->frame().width();
  ASSERT_NO_FATAL_FAILURE(endSwitch());

  const xcb_atom_t dock = x_.atom("_NET_WM_WINDOW_TYPE_DOCK");
  xcb_change_property(x_.connection(), XCB_PROP_MODE_REPLACE, b_->windows[0], x_.atom("_NET_WM_WINDOW_TYPE"),
                      XCB_ATOM_ATOM, 32, 1, &dock);
  x_.sync();
  ASSERT_NO_FATAL_FAILURE(holdSuperTab());
  EXPECT_EQ(listed(), (std::vector<pid_t>{c_->pid, a_->pid}));
  EXPECT_LT(panel()->frame().width(), widthOfThree);
  ASSERT_NO_FATAL_FAILURE(endSwitch());

  // Back to a normal window: listed again, in its place.
  const xcb_atom_t normal = x_.atom("_NET_WM_WINDOW_TYPE_NORMAL");
  xcb_change_property(x_.connection(), XCB_PROP_MODE_REPLACE, b_->windows[0], x_.atom("_NET_WM_WINDOW_TYPE"),
                      XCB_ATOM_ATOM, 32, 1, &normal);
  x_.sync();
  ASSERT_NO_FATAL_FAILURE(holdSuperTab());
  EXPECT_EQ(listed(), (std::vector<pid_t>{c_->pid, b_->pid, a_->pid}));
  EXPECT_EQ(panel()->frame().width(), widthOfThree);
  ASSERT_NO_FATAL_FAILURE(endSwitch());
}

TEST_F(X11Switch, ClientThatExitsWhileThePanelIsUp) {
  startThree();
  ASSERT_NO_FATAL_FAILURE(holdSuperTab());
  ::kill(b_->pid, SIGKILL);  // the selected one
  ASSERT_TRUE(x_.waitExit(*b_, std::chrono::seconds(5)));
  EXPECT_TRUE(pumpUntil([&] { return !app(b_->pid); }));
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] { return !panelUp() && !session_->keyboardGrabbed(); }));
  // Whatever was chosen, the session still has an active client window.
  const xcb_window_t active = x_.activeWindow();
  EXPECT_TRUE(active == a_->windows[0] || active == c_->windows[0]) << active;
}

TEST_F(X11Switch, GermanLayoutStillSwitchesAndMapsKeysByPlace) {
  startThree("de");
  // Back to "us" and to "de" again while running: the grabs follow the new keymaps.
  ASSERT_TRUE(x_.setLayout("us"));
  serveQueued();
  ASSERT_TRUE(x_.setLayout("de"));
  serveQueued();
  // On a German keyboard the key in Z's place types "y"; it is still Z, as on a US keyboard.
  platform::x11::Keymap de;
  ASSERT_TRUE(de.load(x_.connection()));
  ASSERT_EQ(de.keycodesOf(vk::Z).size(), 1u);
  EXPECT_EQ(de.keycodesOf(vk::Z)[0], 52);  // the AB01 key
  ASSERT_NO_FATAL_FAILURE(holdSuperTab());
  x_.tap(vk::Tab);
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == a_->windows[0]; }));
}

TEST_F(X11Switch, KeysTheSwitcherDoesNotTakeGoOnToTheFocusedClient) {
  startThree();
  ASSERT_NO_FATAL_FAILURE(holdSuperTab());
  x_.tap(vk::T);
  std::optional<std::string> line;
  ASSERT_TRUE(pumpUntil([&] { return (line = x_.readLine(*c_, std::chrono::milliseconds(1))).has_value(); }));
  EXPECT_EQ(line->rfind("key press ", 0), 0u) << *line;
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] { return !panelUp(); }));
}

TEST_F(X11Switch, PanelPixelsOnTheServerEqualTheOffscreenRendering) {
  startThree();
  ASSERT_NO_FATAL_FAILURE(holdSuperTab());
  serveQueued();
  platform::Window* shown = panel();
  ASSERT_NE(shown, nullptr);
  expectServerPixelsEqualRendering(*shown);
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] { return !panelUp(); }));
}

// The window switcher on its hot key (Alt+Tab): a passive grab opens it, the release raises the
// chosen window through its window element, and that window becomes the active one.
class X11WindowSwitch : public X11SwitcherFixture {
 protected:
  // Alpha with two windows and Beta, used Alpha 1, Alpha 2, Beta; the window switcher on Alt+Tab,
  // held with Tab pressed once: its panel is up, the second window (Alpha 2) selected.
  void holdAltTabOverThreeWindows() {
    a_ = client("Alpha", {"--windows", "2"});
    b_ = client("Beta");
    ASSERT_TRUE(a_ && b_);
    for (xcb_window_t w : {a_->windows[0], a_->windows[1], b_->windows[0]}) ASSERT_TRUE(x_.activateAndWait(w));
    open();
    ASSERT_NO_FATAL_FAILURE(holdAltTab());
  }
  bool panelUp() { return WindowSwitcherManager::sharedInstance().windowSwitcherController().window().isVisible(); }

  kx_test::XSession::Client *a_ = nullptr, *b_ = nullptr;
};

TEST_F(X11WindowSwitch, AltTabTabReleaseActivatesTheThirdWindow) {
  ASSERT_NO_FATAL_FAILURE(holdAltTabOverThreeWindows());
  // Front to back: Beta, Alpha 2, Alpha 1; the first press lands on the second, the next on the third.
  EXPECT_TRUE(session_->keyboardGrabbed());
  x_.tap(vk::Tab);
  serveQueued();
  exec_.runUntilIdle();
  x_.key(vk::Option, false);
  EXPECT_TRUE(pump([&] { return x_.activeWindow() == a_->windows[0]; })) << x_.activeWindow();
  EXPECT_TRUE(pump([&] { return !panelUp(); }));
  EXPECT_TRUE(pump([&] { return !session_->keyboardGrabbed(); }));
}

// One choice is one request to the window manager, in either switcher: the window switcher raises
// the window and then brings its application forward, the application switcher activates the
// application and then brings it to the front; the window manager hears of the chosen window once.
TEST_F(X11WindowSwitch, EachChoiceAsksTheWindowManagerOnce) {
  // Alt+Tab: Alpha 2, the window used before Beta.
  ASSERT_NO_FATAL_FAILURE(holdAltTabOverThreeWindows());
  kx_test::RootRequests requests(x_);
  x_.key(vk::Option, false);
  ASSERT_TRUE(pump([&] { return x_.activeWindow() == a_->windows[1]; })) << x_.activeWindow();
  ASSERT_TRUE(pump([&] { return !panelUp(); }));
  backendRoundTrip();
  EXPECT_EQ(requests.activations(), std::vector<xcb_window_t>{a_->windows[1]});

  // Super+Tab: Beta, the application used before Alpha.
  startSwitcher();
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pump([&] { return panel() != nullptr; }));
  x_.key(vk::Command, false);
  ASSERT_TRUE(pump([&] { return x_.activeWindow() == b_->windows[0] && panel() == nullptr; })) << x_.activeWindow();
  backendRoundTrip();
  EXPECT_EQ(requests.activations(), std::vector<xcb_window_t>{b_->windows[0]});
}

}  // namespace

// Virtual desktops, under each window manager the tests use: a window on another desktop is not on
// the screen (mode 0 and the window switcher leave it out), and choosing one that is there takes
// the user to it, desktop and window, as a pager does. Windows are moved with wmctrl, as a user
// would. A current desktop on the root that no desktop has (any client may write one) puts no
// window elsewhere, and no window of ours is sent there.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"
#include "platform/exec/manual_executor.h"
#include "switcher/app_list_manager.h"
#include "switcher/settings_keys.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/window_switcher_manager.h"
#include "switcher/window_switcher_windows.h"

using namespace platform;

namespace {

class X11VirtualDesktops : public X11Fixture, public ::testing::WithParamInterface<const char*> {
 protected:
  X11VirtualDesktops() { windowManager_ = GetParam(); }
  void SetUp() override {
    X11Fixture::SetUp();
    if (HasFatalFailure()) return;
    KX_REQUIRE_OUTSIDE_TOOL("wmctrl");
    ASSERT_TRUE(wmctrl("-n 2"));
    ASSERT_TRUE(waitX([&] { return x_.rootCardinals("_NET_NUMBER_OF_DESKTOPS") == std::vector<uint32_t>{2}; }));
  }
  void TearDown() override {
    WindowSwitcherManager::resetSharedInstance();
    HKShortcutMonitor::resetSharedMonitor();
    X11Fixture::TearDown();
  }

  // Runs wmctrl on the test's display; true when it succeeded.
  static bool wmctrl(const std::string& arguments) {
    return std::system(("wmctrl " + arguments + " > /dev/null 2>&1").c_str()) == 0;
  }
  // Waits on the test's own connection (the backend may not be open yet).
  bool waitX(const std::function<bool()>& done) {
    return kx_test::XSession::waitFor(done, [&] {
      x_.sync();
      if (session_) step();
    });
  }
  uint32_t desktopOf(xcb_window_t w) {
    auto* r = xcb_get_property_reply(
        x_.connection(), xcb_get_property(x_.connection(), 0, w, x_.atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 0, 1),
        nullptr);
    uint32_t d = 0xFFFFFFFE;
    if (r && r->format == 32 && r->value_len == 1) d = *static_cast<const uint32_t*>(xcb_get_property_value(r));
    std::free(r);
    return d;
  }
  bool moveToDesktop(xcb_window_t w, uint32_t desktop) {
    // On every desktop: the window manager's own request (wmctrl has no way to ask for it that
    // every window manager takes for a window elsewhere).
    bool asked = true;
    if (desktop == 0xFFFFFFFF) {
      xcb_client_message_event_t e{};
      e.response_type = XCB_CLIENT_MESSAGE;
      e.format = 32;
      e.window = w;
      e.type = x_.atom("_NET_WM_DESKTOP");
      e.data.data32[0] = desktop;
      e.data.data32[1] = 2;
      xcb_send_event(x_.connection(), 0, x_.root(),
                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&e));
      x_.sync();
    } else {
      asked = wmctrl("-i -r " + std::to_string(w) + " -t " + std::to_string(desktop));
    }
    return asked && waitX([&] { return desktopOf(w) == desktop; });
  }
  // Whether the window manager holds the window minimised (its EWMH state says so).
  bool minimisedByWindowManager(xcb_window_t w) {
    const auto state = kx_test::wordProperty(x_, w, "_NET_WM_STATE");
    return std::find(state.begin(), state.end(), x_.atom("_NET_WM_STATE_HIDDEN")) != state.end();
  }
  uint32_t currentDesktop() {
    const auto v = x_.rootCardinals("_NET_CURRENT_DESKTOP");
    return v.size() == 1 ? v[0] : 0xFFFFFFFE;
  }
  // Writes the root's current desktop as another client may, past the window manager, which
  // stays where it is.
  void writeCurrentDesktop(uint32_t desktop) {
    xcb_change_property(x_.connection(), XCB_PROP_MODE_REPLACE, x_.root(), x_.atom("_NET_CURRENT_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &desktop);
    x_.sync();
  }
  std::vector<pid_t> appList() {
    std::vector<pid_t> out;
    for (const auto& a : AppListManager(&desktop_->workspace(), &desktop_->windowServer()).getAppList())
      out.push_back(a->processIdentifier());
    return out;
  }
  // The window switcher's rows by title.
  std::vector<std::string> windowSwitcherList() {
    WindowManager manager(WindowManager::facetsOf(desktop_.get()));
    manager.reloadWindowList();
    std::vector<std::string> out;
    for (const auto& w : manager.windowList()) out.push_back(w->name);
    return out;
  }

  // Alpha and Beta, each active once, Beta then moved to the second desktop: the user stays on the
  // first, where Alpha is.
  void twoDesktops() {
    a_ = client("Alpha");
    b_ = client("Beta");
    ASSERT_TRUE(a_ && b_);
    for (auto* c : {a_, b_}) ASSERT_TRUE(x_.activateAndWait(c->windows[0]));
    ASSERT_TRUE(moveToDesktop(b_->windows[0], 1));
    ASSERT_EQ(currentDesktop(), 0u);
    ASSERT_TRUE(x_.activateAndWait(a_->windows[0]));
    open();
  }
  kx_test::XSession::Client *a_ = nullptr, *b_ = nullptr;
};

TEST_P(X11VirtualDesktops, OnlyTheCurrentDesktopsWindowsAreOnTheScreen) {
  ASSERT_NO_FATAL_FAILURE(twoDesktops());
  const pid_t alpha = a_->pid, beta = b_->pid;
  struct Case {
    int64_t mode;
    std::vector<pid_t> listed;
  };
  // Mode 0: applications with windows on the screen; 1 and 2: every application.
  for (const Case& c : {Case{0, {alpha}}, Case{1, {alpha, beta}}, Case{2, {alpha, beta}}}) {
    store_->setObject(c.mode, keys::ShowAppsIndex);
    EXPECT_EQ(appList(), c.listed) << "mode " << c.mode;
  }
  EXPECT_EQ(windowSwitcherList(), std::vector<std::string>{"Alpha window"});
  // Sticky (on every desktop): on the screen wherever the user is.
  ASSERT_TRUE(moveToDesktop(b_->windows[0], 0xFFFFFFFF)) << desktopOf(b_->windows[0]);
  store_->setObject(int64_t(0), keys::ShowAppsIndex);
  EXPECT_TRUE(pumpUntil([&] { return appList().size() == 2; }));
  // The user goes to the second desktop: there Beta alone is on the screen.
  ASSERT_TRUE(moveToDesktop(b_->windows[0], 1));
  x_.rootMessage("_NET_CURRENT_DESKTOP", 1);
  EXPECT_TRUE(pumpUntil([&] { return appList() == std::vector<pid_t>{beta}; }));
  EXPECT_TRUE(pumpUntil([&] { return windowSwitcherList() == std::vector<std::string>{"Beta window"}; }));
}

TEST_P(X11VirtualDesktops, ChoosingAnApplicationOnAnotherDesktopTakesTheUserThere) {
  ASSERT_NO_FATAL_FAILURE(twoDesktops());
  store_->setObject(int64_t(1), keys::ShowAppsIndex);
  startSwitcher();
  // Alpha in front, Beta next: one Tab selects Beta, on the second desktop.
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr; }));
  ASSERT_TRUE(switcher_->selectedApp());
  EXPECT_EQ(switcher_->selectedApp()->processIdentifier(), b_->pid);
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] { return currentDesktop() == 1u && x_.activeWindow() == b_->windows[0]; }))
      << "desktop " << currentDesktop() << ", active " << x_.activeWindow();
  EXPECT_TRUE(pumpUntil([&] { return panel() == nullptr && !session_->keyboardGrabbed(); }));
}

// The window switcher lists the windows of this desktop; the chosen one is moved away while the
// panel is up: releasing the key still brings it, on the desktop it went to.
TEST_P(X11VirtualDesktops, AWindowThatMovesWhileThePanelIsUpIsFollowed) {
  auto* a = client("Alpha", {"--windows", "2"});
  ASSERT_TRUE(a);
  for (xcb_window_t w : a->windows) ASSERT_TRUE(x_.activateAndWait(w));
  open();
  platform::ManualExecutor exec;
  auto pump = [&](const std::function<bool()>& done) {
    x_.sync();
    return kx_test::XSession::waitFor(done, [&] {
      step();
      exec.runUntilIdle();
    });
  };
  auto& manager = WindowSwitcherManager::sharedInstance();
  manager.initWindowSwitcher();
  ASSERT_TRUE(manager.registeredShortcut());
  // Front to back: Alpha 2, Alpha 1; the first press selects Alpha 1.
  x_.key(vk::Option, true);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pump([&] { return manager.windowSwitcherController().window().isVisible(); }));
  ASSERT_TRUE(moveToDesktop(a->windows[0], 1));
  x_.key(vk::Option, false);
  EXPECT_TRUE(pump([&] { return currentDesktop() == 1u && x_.activeWindow() == a->windows[0]; }))
      << "desktop " << currentDesktop() << ", active " << x_.activeWindow();
  EXPECT_TRUE(pump([&] { return !manager.windowSwitcherController().window().isVisible(); }));
}

// A hidden (minimised) application whose window is on the other desktop: showing it again takes
// the user there.
TEST_P(X11VirtualDesktops, AHiddenApplicationElsewhereComesBackOnItsDesktop) {
  a_ = client("Alpha");
  b_ = client("Beta");
  ASSERT_TRUE(a_ && b_);
  for (auto* c : {a_, b_}) ASSERT_TRUE(x_.activateAndWait(c->windows[0]));
  // Minimised where it is, then sent to the other desktop.
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = b_->windows[0];
  e.type = x_.atom("WM_CHANGE_STATE");
  e.data.data32[0] = 3;  // iconic
  xcb_send_event(x_.connection(), 0, x_.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&e));
  ASSERT_TRUE(waitX([&] { return x_.wmState(b_->windows[0]) == 3; }));
  ASSERT_TRUE(moveToDesktop(b_->windows[0], 1));
  ASSERT_EQ(currentDesktop(), 0u);
  open();
  ASSERT_TRUE(pumpUntil([&] { return app(b_->pid) && app(b_->pid)->isHidden(); }));
  ASSERT_TRUE(app(b_->pid)->unhide());
  EXPECT_TRUE(pumpUntil([&] { return currentDesktop() == 1u && x_.activeWindow() == b_->windows[0]; }))
      << "desktop " << currentDesktop() << ", active " << x_.activeWindow();
}

// An application with a window on each desktop, hidden with H from the switcher: both windows are
// minimised (the one elsewhere too, whose WM_STATE the window manager keeps Iconic while the user is
// away from it, minimised or not), and with ShowHiddenApps on the next panel lists it, hidden.
TEST_P(X11VirtualDesktops, AnApplicationHiddenWithAWindowOnEachDesktopStaysListedAsHidden) {
  auto* zero = client("Zero");
  auto* two = client("Two", {"--windows", "2"});
  ASSERT_TRUE(zero && two);
  for (xcb_window_t w : two->windows) ASSERT_TRUE(x_.activateAndWait(w));
  ASSERT_TRUE(moveToDesktop(two->windows[1], 1));
  ASSERT_TRUE(x_.activateAndWait(two->windows[0]));
  ASSERT_TRUE(x_.activateAndWait(zero->windows[0]));
  ASSERT_EQ(currentDesktop(), 0u);
  open();
  store_->setObject(int64_t(0), keys::ShowAppsIndex);
  store_->setBool(true, keys::ShowHiddenApps);
  ASSERT_TRUE(pumpUntil([&] { return appList() == std::vector<pid_t>{zero->pid, two->pid}; }));
  startSwitcher();
  // Super+Tab selects Two; H hides it; the release goes back to Zero.
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr && switcher_->selectedApp(); }));
  ASSERT_EQ(switcher_->selectedApp()->processIdentifier(), two->pid);
  x_.tap(vk::H);
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] {
    return minimisedByWindowManager(two->windows[0]) && minimisedByWindowManager(two->windows[1]);
  })) << "minimised: "
      << minimisedByWindowManager(two->windows[0]) << " " << minimisedByWindowManager(two->windows[1]);
  EXPECT_TRUE(pumpUntil([&] {
    return panel() == nullptr && appList() == std::vector<pid_t>{zero->pid, two->pid} && app(two->pid)->isHidden();
  })) << "listed: "
      << appList().size();
  // Shown again, both windows come back, each on its own desktop.
  ASSERT_TRUE(app(two->pid)->unhide());
  EXPECT_TRUE(pumpUntil(
      [&] { return !minimisedByWindowManager(two->windows[0]) && !minimisedByWindowManager(two->windows[1]); }));
  EXPECT_EQ(desktopOf(two->windows[0]), 0u);
  EXPECT_EQ(desktopOf(two->windows[1]), 1u);
}

// Mode 1 lists the applications by their use. A switch to one on the other desktop takes the user
// there, where the window manager first gives the focus to the window it remembers there (Sticky,
// on every desktop) and then to the one asked for: that passing focus is not the user's use, so the
// next switch goes back to where the user came from.
TEST_P(X11VirtualDesktops, FocusTheWindowManagerGivesOnArrivalIsNotUse) {
  auto* sticky = client("Sticky");
  b_ = client("Beta");
  a_ = client("Alpha");
  ASSERT_TRUE(sticky && a_ && b_);
  open();
  // Used in this order while the backend follows: Beta (then sent to the other desktop), Sticky
  // (then put on every desktop), Alpha.
  auto use = [&](kx_test::XSession::Client* c) {
    return x_.activateAndWait(c->windows[0]) && pumpUntil([&] {
             const auto front = desktop_->workspace().frontmostApplication();
             return front && front->processIdentifier() == c->pid;
           });
  };
  ASSERT_TRUE(use(b_));
  ASSERT_TRUE(moveToDesktop(b_->windows[0], 1));
  ASSERT_TRUE(use(sticky));
  ASSERT_TRUE(moveToDesktop(sticky->windows[0], 0xFFFFFFFF));
  ASSERT_TRUE(use(a_));
  ASSERT_EQ(currentDesktop(), 0u);
  store_->setObject(int64_t(1), keys::ShowAppsIndex);
  ASSERT_TRUE(pumpUntil([&] {
    return appList() == std::vector<pid_t>{a_->pid, sticky->pid, b_->pid};
  })) << appList().size();
  startSwitcher();
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pumpUntil([&] {
    return panel() != nullptr && switcher_->selectedApp() && switcher_->selectedApp()->processIdentifier() == b_->pid;
  }));
  x_.key(vk::Command, false);
  ASSERT_TRUE(pumpUntil([&] { return currentDesktop() == 1u && x_.activeWindow() == b_->windows[0]; }))
      << "desktop " << currentDesktop() << ", active " << x_.activeWindow();
  EXPECT_TRUE(pumpUntil([&] {
    return appList() == std::vector<pid_t>{b_->pid, a_->pid, sticky->pid};
  })) << "listed: "
      << ::testing::PrintToString(appList()) << " (Alpha " << a_->pid << ", Sticky " << sticky->pid << ", Beta "
      << b_->pid << ")";
}

// Another client writes on the root that the user is on a desktop no desktop has (one past the
// last, or far beyond); the window manager stays on the first. Nothing says where the user is, so
// no window is elsewhere for it: mode 0 and the window switcher list the second desktop's window
// too. Once the root names a desktop again, the other desktop's window is elsewhere again.
TEST_P(X11VirtualDesktops, ACurrentDesktopNoDesktopHasPutsNoWindowElsewhere) {
  ASSERT_NO_FATAL_FAILURE(twoDesktops());
  store_->setObject(int64_t(0), keys::ShowAppsIndex);
  const std::vector<pid_t> onlyAlpha{a_->pid}, both{a_->pid, b_->pid};
  ASSERT_TRUE(pumpUntil([&] { return appList() == onlyAlpha; }));
  for (const uint32_t written : {2u, 1000000u}) {
    SCOPED_TRACE("desktop " + std::to_string(written));
    writeCurrentDesktop(written);
    EXPECT_TRUE(pumpUntil([&] { return appList() == both; })) << "listed: " << ::testing::PrintToString(appList());
    EXPECT_TRUE(pumpUntil([&] {
      return windowSwitcherList() == std::vector<std::string>{"Alpha window", "Beta window"};
    })) << ::testing::PrintToString(windowSwitcherList());
    writeCurrentDesktop(0);
    EXPECT_TRUE(pumpUntil([&] { return appList() == onlyAlpha; })) << "listed: " << ::testing::PrintToString(appList());
  }
}

// A window of ours asked to the front again (the preferences a second launch brings up) while
// another window has the focus: with a current desktop on the root that no desktop has, the window
// manager is asked to move it nowhere and brings it to the front where it is; with one that exists,
// it is moved there first, as a pager would move it.
TEST_P(X11VirtualDesktops, OurWindowAskedToTheFrontAgainIsMovedOnlyToADesktopThatExists) {
  open();
  platform::Window own(Rect(300, 200, 480, 360), 0, NSBackingStoreBuffered, false,
                       desktop_->screenLayout().mainScreen());
  own.setKind(WindowKind::Ordinary);
  own.setTitle("Preferences");
  own.makeKeyAndOrderFront();
  const xcb_window_t ours = session_->xWindowOf(own);
  ASSERT_NE(ours, 0u);
  ASSERT_TRUE(pumpUntil([&] { return x_.wmState(ours) == 1 && desktopOf(ours) == 0; }));
  auto* other = client("Alpha");
  ASSERT_NE(other, nullptr);
  kx_test::RootRequests watch(x_);
  const xcb_atom_t moveAtom = x_.atom("_NET_WM_DESKTOP"), activateAtom = x_.atom("_NET_ACTIVE_WINDOW");
  struct Case {
    uint32_t current;
    bool past;  // written on the root past the window manager (else the user goes there)
  };
  for (const Case c : {Case{2, true}, Case{1000000, true}, Case{1, false}}) {
    SCOPED_TRACE("desktop " + std::to_string(c.current));
    ASSERT_TRUE(x_.activateAndWait(other->windows[0]));
    if (c.past) {
      writeCurrentDesktop(c.current);
    } else {
      x_.rootMessage("_NET_CURRENT_DESKTOP", c.current);
      ASSERT_TRUE(waitX([&] { return currentDesktop() == c.current; }));
    }
    watch.messages();  // what was asked before
    own.makeKeyAndOrderFront();
    // Asked before the activation: once that is heard, every move asked for is too.
    std::vector<kx_test::RootRequests::Message> asked;
    ASSERT_TRUE(pumpUntil([&] {
      for (const auto& m : watch.messages())
        if (m.window == ours) asked.push_back(m);
      return std::any_of(asked.begin(), asked.end(), [&](const auto& r) { return r.type == activateAtom; });
    }));
    std::vector<uint32_t> moves;
    for (const auto& r : asked)
      if (r.type == moveAtom) moves.push_back(r.first);
    const uint32_t expected = c.past ? 0 : c.current;
    EXPECT_EQ(moves, c.past ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.current});
    EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == ours && desktopOf(ours) == expected; }))
        << "active " << x_.activeWindow() << " (ours " << ours << "), on desktop " << desktopOf(ours);
  }
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, X11VirtualDesktops, ::testing::Values("openbox", "fluxbox"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

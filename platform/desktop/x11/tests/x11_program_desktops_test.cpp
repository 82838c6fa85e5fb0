// kestrix's own windows open on the virtual desktop the user is on, in front, whichever desktop its
// other windows are on: the about panel and the update alert chosen from the status menu while the
// preferences (and what's new) wait on another desktop. A desktop number no desktop has, written on
// the root by another client, leaves them where the window manager puts them, on the screen.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/desktop/x11/tests/status_bus_host.h"
#include "platform/desktop/x11/tests/support/kestrix_settings.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"

namespace {

void pollPause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

class X11OwnWindowsOnTheUsersDesktop : public X11Fixture, public ::testing::WithParamInterface<std::string> {
 protected:
  X11OwnWindowsOnTheUsersDesktop() { windowManager_ = GetParam(); }

  uint32_t desktopOf(xcb_window_t w) { return kx_test::desktopOf(x_, w); }
  uint32_t currentDesktop() { return kx_test::currentDesktop(x_); }
  bool goToDesktop(uint32_t desktop) {
    x_.rootMessage("_NET_CURRENT_DESKTOP", desktop);
    return kx_test::XSession::waitFor([&] { return currentDesktop() == desktop; }, pollPause);
  }
  // Chooses the status menu's entry with this label, as a tray host does for a click on it.
  std::string choose(const std::string& label) {
    const auto layout = host_->layout(service_, menuPath_);
    if (!layout) return "no menu layout";
    const auto* entry = layout->second.withLabel(label);
    if (!entry) return "no entry " + label;
    return host_->event(service_, menuPath_, entry->id, "clicked");
  }
  // The one dialog of ours that is up, once it is viewable.
  xcb_window_t viewableDialog() {
    xcb_window_t dialog = 0;
    kx_test::XSession::waitFor(
        [&] { return (dialog = kx_test::clientOfType(x_, "_NET_WM_WINDOW_TYPE_DIALOG")) && x_.wmState(dialog) == 1; },
        pollPause, std::chrono::seconds(30));
    return dialog;
  }
  // The dialog is on the desktop the user is on, which stays current, and has the focus.
  void expectWhereTheUserIs(xcb_window_t dialog, xcb_window_t elsewhere) {
    ASSERT_NE(dialog, 0u);
    EXPECT_TRUE(kx_test::XSession::waitFor(
        [&] { return desktopOf(dialog) == 1 && x_.activeWindow() == dialog && x_.wmState(dialog) == 1; }, pollPause,
        std::chrono::seconds(30)))
        << "dialog " << dialog << " on desktop " << desktopOf(dialog) << ", state " << x_.wmState(dialog) << "; active "
        << x_.activeWindow() << "; current desktop " << currentDesktop();
    EXPECT_EQ(currentDesktop(), 1u);
    EXPECT_EQ(desktopOf(elsewhere), 0u) << "the window left on the first desktop moved";
  }

  platform::testing::LoopbackHttpServer feed_{{64, std::chrono::seconds(60)}};
  std::optional<kx_test::HostConnection> host_;  // on the private bus of the launch
  std::string service_, menuPath_;
};

// Preferences (and, at the first launch, what's new) open on the first desktop; the user goes to the
// second, works in a window there, and chooses "About Kestrix", then "Check for Updates..." with an
// update on the feed: each comes up on the second desktop with the focus.
TEST_P(X11OwnWindowsOnTheUsersDesktop, TheAboutPanelAndTheUpdateAlertOpenWhereTheUserIs) {
  KX_REQUIRE_OUTSIDE_TOOL("dbus-daemon");
  kx_test::offerAnUpdate(feed_);
  for (const bool firstLaunch : {false, true}) {
    SCOPED_TRACE(firstLaunch ? "what's new waiting too" : "the preferences waiting");
    kx_test::PrivateBus bus;
    ASSERT_EQ(bus.start(x_), "");
    kx_test::TestWatcher watcher;
    ASSERT_TRUE(watcher.start());
    x_.rootMessage("_NET_NUMBER_OF_DESKTOPS", 2);
    ASSERT_TRUE(kx_test::XSession::waitFor(
        [&] { return x_.rootCardinals("_NET_NUMBER_OF_DESKTOPS") == std::vector<uint32_t>{2}; }, pollPause));
    ASSERT_TRUE(goToDesktop(0));
    const auto settings = temp_.path() / (firstLaunch ? "first-settings" : "settings");
    // No launch check: the update comes with the menu's check.
    ASSERT_TRUE(kx_test::writeLaunchSettings(settings, [&](platform::Settings& seen) {
      kx_test::checkFeedAtLaunch(seen, feed_);
      seen.setBool(false, keys::KSXEnableAutomaticChecks);
      if (firstLaunch) seen.removeObjectForKey("whatNewIsPresented1");
    }));
    auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
    ASSERT_NE(k, nullptr);
    ASSERT_TRUE(kx_test::XSession::waitFor([&] { return !watcher.registrations().empty(); }, pollPause,
                                           std::chrono::seconds(30)));
    const std::string reg = watcher.registrations().front();
    service_ = reg.substr(reg.find(' ') + 1);
    host_.emplace();
    menuPath_ = host_->objectProperty(service_, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");

    ASSERT_EQ(choose("Preferences..."), "");
    xcb_window_t prefs = 0, news = 0;
    ASSERT_TRUE(kx_test::XSession::waitFor(
        [&] { return (prefs = kx_test::clientNamed(x_, "Kestrix", "Kestrix")) && x_.wmState(prefs) == 1; }, pollPause,
        std::chrono::seconds(30)));
    if (firstLaunch) {
      ASSERT_TRUE(kx_test::XSession::waitFor(
          [&] {
            return (news = kx_test::clientNamed(x_, "Kestrix", "What's New in Kestrix")) && x_.wmState(news) == 1;
          },
          pollPause, std::chrono::seconds(30)));
    }
    ASSERT_EQ(desktopOf(prefs), 0u);

    ASSERT_TRUE(goToDesktop(1));
    auto* user = client(firstLaunch ? "Beta" : "Alpha");
    ASSERT_NE(user, nullptr);
    ASSERT_TRUE(x_.activateAndWait(user->windows[0]));

    ASSERT_EQ(choose("About Kestrix"), "");
    const xcb_window_t about = viewableDialog();
    ASSERT_NO_FATAL_FAILURE(expectWhereTheUserIs(about, prefs));
    kx_test::closeThroughWindowManager(x_, about);
    ASSERT_TRUE(
        kx_test::XSession::waitFor([&] { return !x_.windowExists(about) || x_.wmState(about) != 1; }, pollPause));
    ASSERT_TRUE(x_.activateAndWait(user->windows[0]));

    ASSERT_EQ(choose("Check for Updates..."), "");
    const xcb_window_t alert = viewableDialog();
    ASSERT_NO_FATAL_FAILURE(expectWhereTheUserIs(alert, news ? news : prefs));

    ::kill(k->pid, SIGTERM);
    ASSERT_TRUE(x_.waitExit(*k, kx_test::kWaitBound));
    EXPECT_TRUE(WIFEXITED(k->status) && WEXITSTATUS(k->status) == 0) << x_.readRest(*k);
  }
}

INSTANTIATE_TEST_SUITE_P(UnderWindowManagers, X11OwnWindowsOnTheUsersDesktop, ::testing::Values("openbox", "fluxbox"));

class X11OwnWindowsPastTheLastDesktop : public X11Fixture {};

// Four desktops, and another client writes on the root that the user is on desktop 1000000, or on
// desktop 4 (one past the last): openbox stays on the first. kestrix, started from a temporary
// folder, offers to move itself; the offer is on the screen. Answered, the launch goes on; a second
// launch brings up the preferences, on the screen; a third, while they are up, leaves them there.
TEST_F(X11OwnWindowsPastTheLastDesktop, OpenOnTheScreen) {
  x_.rootMessage("_NET_NUMBER_OF_DESKTOPS", 4);
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] { return x_.rootCardinals("_NET_NUMBER_OF_DESKTOPS") == std::vector<uint32_t>{4}; }, pollPause));
  // The program as downloaded: a link to the built one in a temporary folder (a copy when the
  // folders lie on different file systems).
  const auto program = temp_.path() / "kestrix";
  std::error_code ec;
  std::filesystem::create_hard_link(KESTRIX_BINARY, program, ec);
  if (ec) std::filesystem::copy_file(KESTRIX_BINARY, program, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const uint32_t written : {1000000u, 4u}) {
    SCOPED_TRACE("desktop " + std::to_string(written));
    const auto settings = temp_.path() / ("settings-" + std::to_string(written));
    ASSERT_TRUE(kx_test::writeLaunchSettings(
        settings, [](platform::Settings& seen) { seen.removeObjectForKey("moveToApplicationsFolderAlertSuppress"); }));
    xcb_change_property(x_.connection(), XCB_PROP_MODE_REPLACE, x_.root(), x_.atom("_NET_CURRENT_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &written);
    x_.sync();
    ASSERT_EQ(kx_test::currentDesktop(x_), written);

    auto* k = x_.startProgram({program.string(), "--settings", settings.string()});
    ASSERT_NE(k, nullptr);
    xcb_window_t offer = 0;
    EXPECT_TRUE(kx_test::XSession::waitFor(
        [&] {
          return (offer = kx_test::clientNamed(x_, "Kestrix", "Move to Applications folder?")) &&
                 kx_test::viewable(x_, offer);
        },
        pollPause, std::chrono::seconds(30)))
        << "the offer " << offer << " on desktop " << kx_test::desktopOf(x_, offer);
    ASSERT_NE(offer, 0u) << x_.readRest(*k);
    kx_test::closeThroughWindowManager(x_, offer);  // "Do Not Move"
    std::string output;
    ASSERT_TRUE(x_.readUntil(*k, "running:", output, std::chrono::seconds(30))) << output;

    for (const char* launch : {"second", "third"}) {
      SCOPED_TRACE(std::string(launch) + " launch");
      auto* again = x_.startProgram({program.string(), "--settings", settings.string()});
      ASSERT_NE(again, nullptr);
      ASSERT_TRUE(x_.waitExit(*again, kx_test::kWaitBound));
      EXPECT_TRUE(WIFEXITED(again->status) && WEXITSTATUS(again->status) == 0) << x_.readRest(*again);
      // Active once the window manager has done what came before the activation (a desktop
      // for the window, when one was asked).
      xcb_window_t prefs = 0;
      EXPECT_TRUE(kx_test::XSession::waitFor(
          [&] {
            return (prefs = kx_test::clientNamed(x_, "Kestrix", "Kestrix")) && x_.activeWindow() == prefs &&
                   kx_test::viewable(x_, prefs) && kx_test::desktopOf(x_, prefs) == 0;
          },
          pollPause, std::chrono::seconds(30)))
          << "the preferences " << prefs << " on desktop " << kx_test::desktopOf(x_, prefs) << ", active "
          << x_.activeWindow();
    }
    ::kill(k->pid, SIGTERM);
    ASSERT_TRUE(x_.waitExit(*k, kx_test::kWaitBound));
    EXPECT_TRUE(WIFEXITED(k->status) && WEXITSTATUS(k->status) == 0) << x_.readRest(*k);
  }
}

}  // namespace

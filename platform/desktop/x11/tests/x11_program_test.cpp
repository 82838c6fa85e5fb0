// kestrix itself on an X session: it switches, stops on SIGTERM letting its grabs go, and exits
// with status 1 when the X server goes away; its own windows are windows the window manager
// closes. A switcher key another program holds: x11_program_trigger_test.cpp.
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <thread>

#include "platform/desktop/x11/tests/support/kestrix_settings.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"

using namespace platform;

namespace {

class X11Program : public X11Fixture {
 protected:
  // Starts kestrix and reads its output until a line starting with `until` (or it ends). Unless
  // it is the user's first launch, the what's-new window was seen before and stays away. The
  // offer to move the program out of a temporary folder (a build in /tmp) was turned off before.
  // `feed`: an update feed the launch checks at once.
  kx_test::XSession::Client* startKestrix(const std::string& until, std::string& output, bool firstLaunch = false,
                                          const platform::testing::LoopbackHttpServer* feed = nullptr) {
    const auto settings = temp_.path() / "kestrix-settings";
    EXPECT_TRUE(kx_test::writeLaunchSettings(settings, [&](platform::Settings& seen) {
      if (firstLaunch) seen.removeObjectForKey("whatNewIsPresented1");
      if (feed) kx_test::checkFeedAtLaunch(seen, *feed);
    }));
    auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
    EXPECT_NE(k, nullptr);
    if (!k) return nullptr;
    x_.readUntil(*k, until, output);
    return k;
  }

  // The first launch with an update on the feed: the update alert comes up first, what's new after
  // it on its timer; the alert, which waits for its answer, stays above what's new in the server's
  // stacking order. Neither was asked for by the user: what's new never takes the focus (whether
  // the alert does is the window manager's choice: openbox leaves it where it was, fluxbox does
  // not weigh user times). What brings what's new up later goes to the window manager
  // alone (a click on its title bar, a taskbar's request): the alert, transient for it, stays above.
  void expectTheUpdateAlertAboveWhatsNewAtTheFirstLaunch() {
    platform::testing::LoopbackHttpServer feed({64, std::chrono::seconds(60)});
    kx_test::offerAnUpdate(feed);
    std::string output;
    auto* k = startKestrix("running:", output, true, &feed);
    ASSERT_NE(k, nullptr);
    auto waitSome = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    xcb_window_t alert = 0, news = 0;
    ASSERT_TRUE(kx_test::XSession::waitFor(
        [&] { return (alert = kx_test::clientOfType(x_, "_NET_WM_WINDOW_TYPE_DIALOG")) != 0; }, waitSome,
        std::chrono::seconds(30)))
        << "no update alert";
    ASSERT_TRUE(x_.readUntil(*k, "window shown \"What's New in Kestrix\"", output)) << output;
    ASSERT_TRUE(kx_test::XSession::waitFor(
        [&] { return (news = kx_test::clientNamed(x_, "Kestrix", "What's New in Kestrix")) && x_.wmState(news) == 1; },
        waitSome))
        << output;
    auto alertAboveNews = [&] { return kx_test::stackedAbove(x_, alert, news); };
    EXPECT_TRUE(kx_test::XSession::waitFor([&] { return alertAboveNews() && x_.activeWindow() != news; }, waitSome))
        << "alert above: " << alertAboveNews() << ", active " << x_.activeWindow() << " (alert " << alert
        << ", what's new " << news << ")";
    EXPECT_EQ(kx_test::wordProperty(x_, alert, "WM_TRANSIENT_FOR"), std::vector<uint32_t>{news});

    // A click on what's new's title bar (between its frame's top and its own), left of the alert,
    // once it takes input (it opens taking none, and takes it as the program hears its own map).
    ASSERT_TRUE(kx_test::XSession::waitFor([&] { return x_.takesInput(news); }, waitSome));
    const auto frame = x_.rootRect(kx_test::frameOf(x_, news)), inside = x_.rootRect(news);
    ASSERT_GT(inside[1], frame[1]) << "what's new has no title bar";
    kx_test::click(x_, frame[0] + frame[2] / 4, (frame[1] + inside[1]) / 2);
    EXPECT_TRUE(kx_test::XSession::waitFor([&] { return x_.activeWindow() == news && alertAboveNews(); }, waitSome))
        << "after a click on what's new's title bar: alert above " << alertAboveNews() << ", active "
        << x_.activeWindow() << " (alert " << alert << ", what's new " << news << ")";
    // A taskbar asks for the alert, then for what's new.
    ASSERT_TRUE(x_.activateAndWait(alert));
    ASSERT_TRUE(x_.activateAndWait(news));
    EXPECT_TRUE(kx_test::XSession::waitFor(alertAboveNews, waitSome)) << "after a taskbar's request for what's new";
    ::kill(k->pid, SIGTERM);
    ASSERT_TRUE(x_.waitExit(*k, kx_test::kWaitBound));
    EXPECT_TRUE(WIFEXITED(k->status) && WEXITSTATUS(k->status) == 0) << output << x_.readRest(*k);
  }
};

TEST_F(X11Program, SwitchesAndStopsOnSigtermLettingItsGrabsGo) {
  auto* a = client("Alpha");
  auto* b = client("Beta");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(x_.activateAndWait(a->windows[0]));
  ASSERT_TRUE(x_.activateAndWait(b->windows[0]));
  std::string output;
  auto* k = startKestrix("running:", output);
  ASSERT_NE(k, nullptr);
  ASSERT_NE(output.find("running: Super+Tab"), std::string::npos) << output;
  EXPECT_FALSE(x_.keyFreeAt("TAB", XCB_MOD_MASK_4));

  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  x_.key(vk::Command, false);
  x_.sync();
  EXPECT_TRUE(kx_test::XSession::waitFor([&] { return x_.activeWindow() == a->windows[0]; },
                                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }))
      << output;

  ::kill(k->pid, SIGTERM);
  ASSERT_TRUE(x_.waitExit(*k, kx_test::kWaitBound));
  output += x_.readRest(*k);
  ASSERT_TRUE(WIFEXITED(k->status)) << output;
  EXPECT_EQ(WEXITSTATUS(k->status), 0) << output;
  EXPECT_NE(output.find("activate Alpha"), std::string::npos) << output;
  EXPECT_TRUE(x_.keyFreeAt("TAB", XCB_MOD_MASK_4));
}

TEST_F(X11Program, WindowSwitcherOnAltTabRaisesTheChosenWindow) {
  auto* a = client("Alpha", {"--windows", "2"});
  auto* b = client("Beta");
  ASSERT_TRUE(a && b);
  for (xcb_window_t w : {a->windows[0], a->windows[1], b->windows[0]}) ASSERT_TRUE(x_.activateAndWait(w));
  std::string output;
  auto* k = startKestrix("running:", output);
  ASSERT_NE(k, nullptr);
  ASSERT_NE(output.find("window switcher on the hot key"), std::string::npos) << output;
  // Front to back: Beta, Alpha 2, Alpha 1; two presses land on Alpha 1. Each key goes once
  // kestrix has told it heard the one before, as a person sees the panel before going on.
  x_.key(vk::Option, true);
  x_.tap(vk::Tab);
  ASSERT_TRUE(x_.readUntil(*k, "window shown", output)) << output;
  x_.tap(vk::Tab);
  ASSERT_TRUE(x_.readUntil(*k, "hot key Alt+Tab", output)) << output;
  x_.key(vk::Option, false);
  x_.sync();
  EXPECT_TRUE(kx_test::XSession::waitFor([&] { return x_.activeWindow() == a->windows[0]; },
                                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }))
      << output << x_.readRest(*k);
  ::kill(k->pid, SIGTERM);
  ASSERT_TRUE(x_.waitExit(*k, kx_test::kWaitBound));
  EXPECT_TRUE(WIFEXITED(k->status) && WEXITSTATUS(k->status) == 0);
}

// Said on the terminal only (nothing in an alert at launch), blaming nobody it cannot know of.
TEST_F(X11Program, AWindowSwitcherKeyHeldElsewhereIsSaidWithoutBlamingTheWindowManager) {
  platform::x11::Keymap keymap;
  ASSERT_TRUE(keymap.load(x_.connection()));
  auto* e = xcb_request_check(x_.connection(), xcb_grab_key_checked(x_.connection(), 0, x_.root(), XCB_MOD_MASK_1,
                                                                    keymap.keycodesOf(vk::Tab).at(0),
                                                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(e, nullptr);
  std::string output;
  auto* k = startKestrix("running:", output);
  ASSERT_NE(k, nullptr);
  EXPECT_NE(
      output.find("[shell] WARNING: the window switcher has no hot key: Alt+Tab is already grabbed by another program"),
      std::string::npos)
      << output;
  EXPECT_EQ(output.find("window manager"), std::string::npos) << output;
  ::kill(k->pid, SIGTERM);
  ASSERT_TRUE(x_.waitExit(*k, kx_test::kWaitBound));
}

TEST_F(X11Program, ATriggerTakenBeforeItArrivesIsReportedOnce) {
  auto* a = client("Alpha");
  ASSERT_TRUE(a);
  std::string output;
  auto* k = startKestrix("running:", output);
  ASSERT_NE(k, nullptr);
  // Another program binds Super alone, as some window managers do: it takes the whole keyboard
  // as Super goes down, so the granted Super+Tab grab never fires.
  platform::x11::Keymap keymap;
  ASSERT_TRUE(keymap.load(x_.connection()));
  auto* e = xcb_request_check(x_.connection(), xcb_grab_key_checked(x_.connection(), 0, x_.root(), XCB_MOD_MASK_ANY,
                                                                    keymap.keycodesOf(vk::Command).at(0),
                                                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(e, nullptr);
  for (int round = 0; round < 2; ++round) {
    x_.key(vk::Command, true);
    x_.tap(vk::Tab);
    x_.key(vk::Command, false);
  }
  x_.sync();
  ASSERT_TRUE(x_.readUntil(*k, "[shell] WARNING: Super+Tab was pressed but never reached kestrix", output)) << output;
  ::kill(k->pid, SIGTERM);
  ASSERT_TRUE(x_.waitExit(*k, kx_test::kWaitBound));
  output += x_.readRest(*k);
  size_t said = 0;
  for (size_t at = output.find("never reached kestrix"); at != std::string::npos;
       at = output.find("never reached kestrix", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << output;
}

TEST_F(X11Program, SighupQuitsThroughTheTerminationPath) {
  std::string output;
  auto* k = startKestrix("running:", output);
  ASSERT_NE(k, nullptr);
  ::kill(k->pid, SIGHUP);
  ASSERT_TRUE(x_.waitExit(*k, kx_test::kWaitBound));
  output += x_.readRest(*k);
  ASSERT_TRUE(WIFEXITED(k->status)) << output;
  EXPECT_EQ(WEXITSTATUS(k->status), 0) << output;
  EXPECT_NE(output.find("signal 1: quitting"), std::string::npos) << output;
  EXPECT_TRUE(x_.keyFreeAt("TAB", XCB_MOD_MASK_4));
}

// fluxbox holds Alt+Tab itself, and a press on a title bar raises and focuses the window, as it
// does out of the box.
class X11ProgramUnderFluxbox : public X11Program {
 protected:
  X11ProgramUnderFluxbox() {
    windowManager_ = "fluxbox";
    windowManagerKeys_ = "Mod1 Tab :NextWindow\nOnTitlebar Mouse1 :MacroCmd {Raise} {Focus}";
  }
};

TEST_F(X11Program, TheUpdateAlertStaysAboveWhatsNewAtTheFirstLaunch) {
  expectTheUpdateAlertAboveWhatsNewAtTheFirstLaunch();
}

// fluxbox does not keep a program's dialog above the program's other windows by itself.
TEST_F(X11ProgramUnderFluxbox, TheUpdateAlertStaysAboveWhatsNewAtTheFirstLaunch) {
  expectTheUpdateAlertAboveWhatsNewAtTheFirstLaunch();
}

// Under openbox and fluxbox.
class X11ProgramUnderWindowManagers : public X11Program, public ::testing::WithParamInterface<std::string> {
 protected:
  X11ProgramUnderWindowManagers() { windowManager_ = GetParam(); }
};

// A switcher key refused while the update alert waits for its answer (chosen by another copy,
// here through the settings file, while another client holds it) is said once the update alert
// is answered: said meanwhile, its alert would come up as a dialog of the update alert, above it,
// and the update alert's answer would wait for that alert's own.
TEST_P(X11ProgramUnderWindowManagers, ARefusedSwitcherKeyIsSaidOnceTheUpdateAlertIsAnswered) {
  auto* held = xcb_request_check(
      x_.connection(), xcb_grab_key_checked(x_.connection(), 0, x_.root(), XCB_MOD_MASK_CONTROL, x_.keycodeAt("TAB"),
                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(held, nullptr);
  platform::testing::LoopbackHttpServer feed({64, std::chrono::seconds(60)});
  kx_test::offerAnUpdate(feed);
  std::string output;
  auto* k = startKestrix("running:", output, false, &feed);
  ASSERT_NE(k, nullptr);
  auto waitSome = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  const std::string updateTitle = "A new version of Kestrix is available!",
                    triggerTitle = "The key combination Ctrl+Tab cannot be used";
  xcb_window_t update = 0;
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] { return (update = kx_test::clientNamed(x_, "Kestrix", updateTitle)) && x_.wmState(update) == 1; }, waitSome,
      std::chrono::seconds(30)))
      << output;
  {
    platform::Settings anotherCopy(temp_.path() / "kestrix-settings");
    anotherCopy.setInteger(1, "CommandKeyIndex");
    ASSERT_TRUE(anotherCopy.synchronize());
  }
  ASSERT_TRUE(x_.readUntil(*k, "trigger: Super+Tab still switches applications (Ctrl+Tab is taken)", output)) << output;

  // The user answers the update alert (its close button): the answer is taken at once.
  kx_test::closeThroughWindowManager(x_, update);
  ASSERT_TRUE(x_.readUntil(*k, "alert: " + updateTitle + " -> Remind Me Later", output, std::chrono::seconds(5)))
      << output;
  EXPECT_EQ(output.find("window shown \"" + triggerTitle + "\""), std::string::npos)
      << "the refusal came up while the update alert waited:\n"
      << output;

  // Then the refusal is said, alone.
  xcb_window_t trigger = 0;
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] { return (trigger = kx_test::clientNamed(x_, "Kestrix", triggerTitle)) && x_.wmState(trigger) == 1; },
      waitSome))
      << output;
  EXPECT_FALSE(x_.windowExists(update));
  EXPECT_TRUE(kx_test::wordProperty(x_, trigger, "WM_TRANSIENT_FOR").empty());
  kx_test::closeThroughWindowManager(x_, trigger);
  ASSERT_TRUE(x_.readUntil(*k, "alert: " + triggerTitle + " -> OK", output)) << output;
  ::kill(k->pid, SIGTERM);
  ASSERT_TRUE(x_.waitExit(*k, std::chrono::seconds(10)));
  EXPECT_TRUE(WIFEXITED(k->status) && WEXITSTATUS(k->status) == 0) << output << x_.readRest(*k);
}

// The launch alert waits on the first desktop; the user goes to the second and starts kestrix
// again: the preferences come up there and the user stays there. The alert, which waits for its
// answer and is kept in front of a window kestrix brings up, comes along rather than taking the
// user back to it.
TEST_P(X11ProgramUnderWindowManagers, StartingItAgainOnAnotherDesktopShowsThePreferencesThere) {
  auto waitSome = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  x_.rootMessage("_NET_NUMBER_OF_DESKTOPS", 2);
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] { return x_.rootCardinals("_NET_NUMBER_OF_DESKTOPS") == std::vector<uint32_t>{2}; }, waitSome));
  // Ctrl+Tab, chosen before, is held by another client: the launch says so in an alert.
  auto* held = xcb_request_check(
      x_.connection(), xcb_grab_key_checked(x_.connection(), 0, x_.root(), XCB_MOD_MASK_CONTROL, x_.keycodeAt("TAB"),
                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(held, nullptr);
  const auto settings = temp_.path() / "kestrix-settings";
  ASSERT_TRUE(kx_test::writeLaunchSettings(settings, [](platform::Settings& seen) {
    seen.setInteger(1, "CommandKeyIndex");
    seen.setInteger(1, "CommandKeyIndexMigrated");
  }));
  auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
  ASSERT_NE(k, nullptr);
  std::string output;
  xcb_window_t alert = 0;
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] {
        return (alert = kx_test::clientNamed(x_, "Kestrix", "The key combination Ctrl+Tab cannot be used")) &&
               x_.wmState(alert) == 1;
      },
      waitSome, std::chrono::seconds(30)))
      << output << x_.readRest(*k);
  ASSERT_EQ(kx_test::desktopOf(x_, alert), 0u);

  // The user goes to a desktop and starts kestrix there: the preferences (new, then already up
  // elsewhere) and the alert above them are there, and so is the user.
  for (const uint32_t desktop : {1u, 0u}) {
    x_.rootMessage("_NET_CURRENT_DESKTOP", desktop);
    ASSERT_TRUE(kx_test::XSession::waitFor([&] { return kx_test::currentDesktop(x_) == desktop; }, waitSome))
        << "still on desktop " << kx_test::currentDesktop(x_) << " going to " << desktop << "; active "
        << x_.activeWindow() << " (the alert " << alert << " on " << kx_test::desktopOf(x_, alert) << ")";
    auto* again = x_.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(x_.waitExit(*again, std::chrono::seconds(30)));
    const std::string said = x_.readRest(*again);
    EXPECT_NE(said.find("its preferences window was shown"), std::string::npos) << said;
    if (desktop == 1) {
      ASSERT_TRUE(x_.readUntil(*k, "window shown \"Kestrix\"", output)) << output;
    }
    xcb_window_t prefs = 0;
    EXPECT_TRUE(kx_test::XSession::waitFor(
        [&] {
          prefs = kx_test::clientNamed(x_, "Kestrix", "Kestrix");
          return prefs && x_.wmState(prefs) == 1 && kx_test::desktopOf(x_, prefs) == desktop &&
                 kx_test::desktopOf(x_, alert) == desktop && x_.activeWindow() == alert;
        },
        waitSome, std::chrono::seconds(30)))
        << "on desktop " << desktop << ": current desktop " << kx_test::currentDesktop(x_) << "; preferences " << prefs
        << " on " << kx_test::desktopOf(x_, prefs) << ", state " << x_.wmState(prefs) << "; alert " << alert << " on "
        << kx_test::desktopOf(x_, alert) << "; active " << x_.activeWindow();
    EXPECT_EQ(kx_test::currentDesktop(x_), desktop);
    EXPECT_EQ(x_.wmState(prefs), 1u);
  }
  ::kill(k->pid, SIGTERM);
  ASSERT_TRUE(x_.waitExit(*k, kx_test::kWaitBound));
  EXPECT_TRUE(WIFEXITED(k->status) && WEXITSTATUS(k->status) == 0) << output << x_.readRest(*k);
}

INSTANTIATE_TEST_SUITE_P(UnderWindowManagers, X11ProgramUnderWindowManagers, ::testing::Values("openbox", "fluxbox"));

TEST_F(X11ProgramUnderFluxbox, TheWindowManagersAltTabIsSaid) {
  std::string output;
  auto* k = startKestrix("running:", output);
  ASSERT_NE(k, nullptr);
  EXPECT_NE(
      output.find("[shell] WARNING: the window switcher has no hot key: Alt+Tab is already grabbed by another program"),
      std::string::npos)
      << output;

  ::kill(k->pid, SIGTERM);
  ASSERT_TRUE(x_.waitExit(*k, kx_test::kWaitBound));
}

TEST_F(X11Program, LosingTheServerEndsWithStatus1) {
  auto* a = client("Alpha");
  ASSERT_TRUE(a);
  std::string output;
  auto* k = startKestrix("running:", output);
  ASSERT_NE(k, nullptr);
  x_.stopServer();
  ASSERT_TRUE(x_.waitExit(*k, kx_test::kWaitBound));
  output += x_.readRest(*k);
  ASSERT_TRUE(WIFEXITED(k->status)) << output;
  EXPECT_EQ(WEXITSTATUS(k->status), 1) << output;
  EXPECT_NE(output.find("[shell] ERROR: the connection to the X server was lost"), std::string::npos) << output;
}

TEST_F(X11Program, WhatsNewIsAWindowOfItsOwnThatClosesAndLeavesTheKeyboardFree) {
  std::string output;
  auto* k = startKestrix("running:", output, true);
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(x_.readUntil(*k, "window shown \"What's New in Kestrix\"", output)) << output;
  xcb_window_t news = 0;
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] { return (news = kx_test::clientNamed(x_, "Kestrix", "What's New in Kestrix")) && x_.wmState(news) == 1; },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }))
      << output;
  // Up and mapped, it leaves the keyboard to whoever wants it (a screen locker).
  EXPECT_TRUE(kx_test::keyboardFree(x_));
  // Of one fixed size: its smallest and largest sizes are its size, and the window manager offers
  // no resizing of it (while it offers closing).
  xcb_size_hints_t hints{};
  ASSERT_TRUE(xcb_icccm_get_wm_normal_hints_reply(x_.connection(), xcb_icccm_get_wm_normal_hints(x_.connection(), news),
                                                  &hints, nullptr));
  ASSERT_TRUE((hints.flags & XCB_ICCCM_SIZE_HINT_P_MIN_SIZE) && (hints.flags & XCB_ICCCM_SIZE_HINT_P_MAX_SIZE));
  EXPECT_EQ(std::make_pair(hints.min_width, hints.min_height), std::make_pair(480, 360));
  EXPECT_EQ(std::make_pair(hints.max_width, hints.max_height), std::make_pair(480, 360));
  const auto allowed = kx_test::wordProperty(x_, news, "_NET_WM_ALLOWED_ACTIONS");
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), x_.atom("_NET_WM_ACTION_CLOSE")), allowed.end());
  EXPECT_EQ(std::find(allowed.begin(), allowed.end(), x_.atom("_NET_WM_ACTION_RESIZE")), allowed.end());
  kx_test::closeThroughWindowManager(x_, news);
  ASSERT_TRUE(x_.readUntil(*k, "window closed \"What's New in Kestrix\"", output)) << output;
  EXPECT_TRUE(kx_test::XSession::waitFor([&] { return !x_.windowExists(news); },
                                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));
  ::kill(k->pid, SIGTERM);
  ASSERT_TRUE(x_.waitExit(*k, kx_test::kWaitBound));
  EXPECT_TRUE(WIFEXITED(k->status) && WEXITSTATUS(k->status) == 0) << output << x_.readRest(*k);
}

// Starting kestrix while it runs is the user opening it again: the running copy shows its
// preferences, a window the window manager closes, and the second copy ends with status 0. A
// preferences window another client destroyed is made again by the next launch.
TEST_F(X11Program, StartingItAgainOpensTheRunningCopysPreferences) {
  std::string output;
  auto* first = startKestrix("running:", output);
  ASSERT_NE(first, nullptr);
  // A later launch, and the preferences window it brought up (mapped, and not `before`).
  auto launchAgain = [&](xcb_window_t before) -> xcb_window_t {
    auto* again = x_.startProgram({KESTRIX_BINARY, "--settings", (temp_.path() / "kestrix-settings").string()});
    EXPECT_NE(again, nullptr);
    if (!again || !x_.waitExit(*again, std::chrono::seconds(30))) return 0;
    const std::string said = x_.readRest(*again);
    EXPECT_TRUE(WIFEXITED(again->status) && WEXITSTATUS(again->status) == 0) << said;
    EXPECT_NE(said.find("Kestrix is already running: its preferences window was shown"), std::string::npos) << said;
    EXPECT_TRUE(x_.readUntil(*first, "window shown \"Kestrix\"", output)) << output;
    xcb_window_t prefs = 0;
    EXPECT_TRUE(kx_test::XSession::waitFor(
        [&] {
          prefs = kx_test::clientNamed(x_, "Kestrix", "Kestrix");
          return prefs && prefs != before && x_.wmState(prefs) == 1;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }))
        << "no preferences window mapped: " << output;
    return prefs;
  };
  xcb_window_t prefs = launchAgain(0);
  ASSERT_NE(prefs, 0u);
  EXPECT_TRUE(kx_test::keyboardFree(x_));

  // Another client destroys it: kestrix takes it as closed, and shows a new one when asked again.
  xcb_destroy_window(x_.connection(), prefs);
  x_.sync();
  ASSERT_TRUE(x_.readUntil(*first, "window closed \"Kestrix\"", output)) << output;
  prefs = launchAgain(prefs);
  ASSERT_NE(prefs, 0u);
  kx_test::closeThroughWindowManager(x_, prefs);
  ASSERT_TRUE(x_.readUntil(*first, "window closed \"Kestrix\"", output)) << output;
  ::kill(first->pid, SIGTERM);
  ASSERT_TRUE(x_.waitExit(*first, kx_test::kWaitBound));
  EXPECT_TRUE(WIFEXITED(first->status) && WEXITSTATUS(first->status) == 0) << output << x_.readRest(*first);
}

}  // namespace

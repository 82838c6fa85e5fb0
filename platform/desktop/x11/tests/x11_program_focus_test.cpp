// Who has the keyboard when kestrix shows a window, under openbox, metacity (which weighs the
// times of requests strictly) and fluxbox (which focuses every new window as it comes, whatever
// its time): a window the user did not ask for at that moment (What's New on its timer, the
// launch's update alert, the alert that the switcher key is taken) comes up while the user types
// in another window, and every key still reaches that window, though a click on the new one gives
// it the keys; a window a later launch asks for (the preferences, the move offer) comes to the
// front with the focus though the user clicked into a larger window since, and the later launch
// says which window it was.
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/desktop/x11/tests/support/kestrix_settings.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"
#include "platform/net/testing/loopback_http_server.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

void aMoment() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

class X11ProgramFocus : public X11Fixture, public ::testing::WithParamInterface<std::string> {
 protected:
  // fluxbox as it comes: it focuses every new window, and weighs no user time.
  X11ProgramFocus() {
    windowManager_ = GetParam();
    fluxboxFocusesNew_ = windowManager_ == "fluxbox";
    // fluxbox binds no mouse button unless told: a click on a title bar raises and focuses, as
    // its own default keys file has it.
    if (windowManager_ == "fluxbox") windowManagerKeys_ = "OnTitlebar Mouse1 :MacroCmd {Raise} {Focus}";
  }
  void TearDown() override {
    if (holder_) xcb_disconnect(holder_);
    X11Fixture::TearDown();
  }

  fs::path settingsPath() const { return temp_.path() / "kestrix-settings"; }
  // The launch's settings: the switcher on Ctrl+Tab, which no window manager here binds (metacity
  // binds Alt+Tab and Super+Tab), unless `more` says otherwise.
  bool writeSettings(const std::function<void(Settings&)>& more = {}) {
    return kx_test::writeLaunchSettings(settingsPath(), [&](Settings& seen) {
      seen.setInteger(1, keys::CommandKeyIndex);
      seen.setInteger(1, keys::CommandKeyIndexMigrated);
      if (more) more(seen);
    });
  }

  // The user's terminal: a window the user activated, which reports each key that reaches it.
  kx_test::XSession::Client* terminal() {
    auto* t = client("Terminal");
    if (t) {
      EXPECT_TRUE(x_.activateAndWait(t->windows[0]));
    }
    return t;
  }
  // Types into the terminal, one key after the other once the one before arrived, until
  // `appeared` gives a window and `after` keys more; every key must arrive. The window it gave.
  xcb_window_t typeWhileAWindowComes(kx_test::XSession::Client& term, const std::function<xcb_window_t()>& appeared,
                                     int after = 12) {
    xcb_window_t window = 0;
    // fluxbox weighs no user time, yet leaves some windows that come while the user types unfocused,
    // by a measure of its own: typing meanwhile could keep the keys by luck of timing. There the
    // window comes while the user pauses, and the keys typed once fluxbox has handled its map must
    // still arrive.
    if (windowManager_ == "fluxbox") {
      EXPECT_TRUE(kx_test::XSession::waitFor([&] { return (window = appeared()) != 0; }, aMoment));
      windowManagerCaughtUp(term);
    }
    int typed = 0, left = after;
    const auto deadline = std::chrono::steady_clock::now() + kx_test::kWaitBound;
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
      // A space among the letters: on a button of an alert that took the keys, it presses it.
      const CGKeyCode key = typed % 4 == 3 ? vk::Space : CGKeyCode(vk::A + typed % 3);
      x_.tap(key);
      ++typed;
      bool arrived = false;
      while (auto line = x_.readLine(term, std::chrono::seconds(20)))
        if (line->rfind("key press ", 0) == 0) {
          arrived = true;
          break;
        }
      if (!arrived) {
        ADD_FAILURE() << "key " << typed << " of the typing did not reach the terminal (the active window is "
                      << x_.activeWindow() << ", the terminal " << term.windows[0] << ")";
        return window;
      }
      if (!window) window = appeared();
      if (window) --left;
    }
    EXPECT_NE(window, 0u) << "no window came while " << typed << " keys were typed";
    return window;
  }
  // A round trip through the window manager: it handles what it hears in order, so once the
  // terminal has the width asked now, it has handled every event it had before (the map of a
  // window that is viewable now among them, and the focus it gives a new window then).
  void windowManagerCaughtUp(kx_test::XSession::Client& term) {
    const uint32_t width = uint32_t(x_.rootRect(term.windows[0])[2] + 1);
    xcb_configure_window(x_.connection(), term.windows[0], XCB_CONFIG_WINDOW_WIDTH, &width);
    x_.sync();
    EXPECT_TRUE(kx_test::XSession::waitFor([&] { return x_.rootRect(term.windows[0])[2] == int(width); }, aMoment));
  }
  xcb_window_t inputFocus() {
    auto* r = xcb_get_input_focus_reply(x_.connection(), xcb_get_input_focus(x_.connection()), nullptr);
    const xcb_window_t w = r ? r->focus : 0;
    std::free(r);
    return w;
  }
  bool viewable(xcb_window_t w) {
    auto* a = xcb_get_window_attributes_reply(x_.connection(), xcb_get_window_attributes(x_.connection(), w), nullptr);
    const bool up = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return up;
  }
  bool above(xcb_window_t upper, xcb_window_t lower) { return kx_test::stackedAbove(x_, upper, lower); }
  // A click on a window's title bar, which every window manager takes as a click to focus and raise.
  void clickTitleBar(xcb_window_t w) {
    const auto r = x_.rootRect(w);
    const auto frame = kx_test::wordProperty(x_, w, "_NET_FRAME_EXTENTS");
    ASSERT_EQ(frame.size(), 4u);
    kx_test::click(x_, r[0] + 60, r[1] - int(frame[2]) / 2);
  }
  // The terminal made larger than the window of ours, and clicked into where that one is not, as a
  // user goes back to work.
  void clickIntoLargerTerminal(kx_test::XSession::Client& term) {
    const uint32_t size[] = {20, 40, 1380, 820};
    xcb_configure_window(x_.connection(), term.windows[0],
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         size);
    x_.sync();
    ASSERT_TRUE(kx_test::XSession::waitFor([&] { return x_.rootRect(term.windows[0])[2] == 1380; }, aMoment));
    clickTitleBar(term.windows[0]);
    ASSERT_TRUE(kx_test::XSession::waitFor([&] { return x_.activeWindow() == term.windows[0]; }, aMoment));
  }
  // A later launch, run to its end: its status and what it said.
  std::pair<int, std::string> launchAgain(const std::string& program) {
    auto* again = x_.startProgram({program, "--settings", settingsPath().string()});
    if (!again) return {-1, "did not start"};
    if (!x_.waitExit(*again, std::chrono::seconds(30))) return {-1, "did not end"};
    const std::string said = x_.readRest(*again);
    return {WIFEXITED(again->status) ? WEXITSTATUS(again->status) : -1, said};
  }
  // After a later launch: the window is active and above the terminal.
  void expectInFront(xcb_window_t ours, xcb_window_t term) {
    EXPECT_TRUE(kx_test::XSession::waitFor([&] { return x_.activeWindow() == ours && above(ours, term); }, aMoment,
                                           std::chrono::seconds(30)))
        << "active " << x_.activeWindow() << " \"" << kx_test::stringProperty(x_, x_.activeWindow(), "_NET_WM_NAME")
        << "\" (ours " << ours << ", the terminal " << term << ")";
  }
  void stop(kx_test::XSession::Client& k) {
    ::kill(k.pid, SIGTERM);
    EXPECT_TRUE(x_.waitExit(k, std::chrono::seconds(30)));
  }

  xcb_connection_t* holder_ = nullptr;
};

// The windows nobody asked for, also under fluxbox as it comes (it focuses every new window).
class X11ProgramUnaskedFocus : public X11ProgramFocus {};

// What's New, 2 s after a first launch.
TEST_P(X11ProgramUnaskedFocus, WhatsNewLeavesTheKeysWithTheWindowTheUserTypesIn) {
  auto* term = terminal();
  ASSERT_NE(term, nullptr);
  ASSERT_TRUE(writeSettings([](Settings& seen) { seen.removeObjectForKey("whatNewIsPresented1"); }));
  auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settingsPath().string()});
  ASSERT_NE(k, nullptr);
  const xcb_window_t news = typeWhileAWindowComes(*term, [&] {
    const xcb_window_t w = kx_test::clientNamed(x_, "Kestrix", "What's New in Kestrix");
    return w && viewable(w) ? w : xcb_window_t(0);
  });
  ASSERT_NE(news, 0u);
  EXPECT_EQ(x_.activeWindow(), term->windows[0]);
  // Yet it takes the keys as the user clicks on it, once it takes input: it opens taking none and
  // takes it as the program hears its own map, which a busy machine can delay past the moment the
  // window shows (a window manager refuses the focus to a click on a window that takes no input).
  EXPECT_TRUE(kx_test::XSession::waitFor([&] { return x_.takesInput(news); }, aMoment));
  clickTitleBar(news);
  EXPECT_TRUE(kx_test::XSession::waitFor([&] { return x_.activeWindow() == news && inputFocus() == news; }, aMoment))
      << "active " << x_.activeWindow() << ", the keys' window " << inputFocus() << " (What's New " << news << ")";
  stop(*k);
}

// The update alert of the launch's check, and the alert that the switcher key is taken: no button
// of theirs is pressed by the keys typed meanwhile.
TEST_P(X11ProgramUnaskedFocus, TheLaunchsAlertsLeaveTheKeysWithTheWindowTheUserTypesIn) {
  for (const bool update : {true, false}) {
    SCOPED_TRACE(update ? "the update alert" : "the alert that the switcher key is taken");
    auto* term = terminal();
    ASSERT_NE(term, nullptr);
    platform::testing::LoopbackHttpServer feed;
    if (update) kx_test::offerAnUpdate(feed);
    ASSERT_TRUE(writeSettings([&](Settings& seen) {
      if (update) kx_test::checkFeedAtLaunch(seen, feed);
      // Else Alt+Tab switches, which metacity binds itself.
      if (!update) seen.setInteger(2, keys::CommandKeyIndex);
    }));
    if (!update) {
      // Another client holds the switcher's key (metacity holds it itself).
      holder_ = xcb_connect(x_.display().c_str(), nullptr);
      const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(holder_)).data->root;
      std::free(xcb_request_check(holder_, xcb_grab_key_checked(holder_, 0, root, XCB_MOD_MASK_1, x_.keycodeAt("TAB"),
                                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
    }
    auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settingsPath().string()});
    ASSERT_NE(k, nullptr);
    // This launch's alert, up on the screen (the one of the launch before may still be listed).
    const xcb_window_t alert = typeWhileAWindowComes(*term, [&] {
      const xcb_window_t w = kx_test::clientOfType(x_, "_NET_WM_WINDOW_TYPE_DIALOG");
      return w && kx_test::wordProperty(x_, w, "_NET_WM_PID") == std::vector<uint32_t>{uint32_t(k->pid)} && viewable(w)
                 ? w
                 : xcb_window_t(0);
    });
    EXPECT_NE(alert, 0u);
    EXPECT_EQ(x_.activeWindow(), term->windows[0]);
    stop(*k);
    // Left waiting, the alert is cancelled as the program quits: its default button was never
    // pressed, and nothing it leads to came.
    const std::string said = x_.readRest(*k);
    const std::string pressed = update ? "Show the Release Page" : "Choose Another Key...";
    EXPECT_EQ(said.find("-> " + pressed), std::string::npos) << said;
    EXPECT_EQ(said.find("window shown \"Kestrix\""), std::string::npos) << said;
    if (holder_) xcb_disconnect(std::exchange(holder_, nullptr));
    ::kill(term->pid, SIGTERM);
    x_.waitExit(*term, std::chrono::seconds(20));
  }
}

// The preferences, shown by a later launch, then behind a larger terminal the user clicked into:
// another launch brings them to the front with the focus, and says so.
TEST_P(X11ProgramFocus, ALaterLaunchBringsThePreferencesToTheFront) {
  ASSERT_TRUE(writeSettings());
  auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settingsPath().string()});
  ASSERT_NE(k, nullptr);
  std::string output;
  ASSERT_TRUE(x_.readUntil(*k, "running:", output, std::chrono::seconds(30))) << output;
  auto* term = terminal();
  ASSERT_NE(term, nullptr);
  auto [status, said] = launchAgain(KESTRIX_BINARY);
  EXPECT_EQ(status, 0) << said;
  xcb_window_t prefs = 0;
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return (prefs = kx_test::clientNamed(x_, "Kestrix", "Kestrix")); },
                                         aMoment, std::chrono::seconds(30)));
  expectInFront(prefs, term->windows[0]);
  clickIntoLargerTerminal(*term);
  ASSERT_FALSE(above(prefs, term->windows[0]));
  std::tie(status, said) = launchAgain(KESTRIX_BINARY);
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("Kestrix is already running: its preferences window was shown"), std::string::npos) << said;
  expectInFront(prefs, term->windows[0]);
  stop(*k);
}

// The move offer of a launch from a temporary folder, behind a larger terminal the user clicked
// into: a later launch brings it to the front with the focus, and names it.
TEST_P(X11ProgramFocus, ALaterLaunchBringsTheMoveOfferToTheFront) {
  const fs::path program = temp_.path() / "kestrix";
  std::error_code ec;
  fs::create_hard_link(KESTRIX_BINARY, program, ec);
  if (ec) fs::copy_file(KESTRIX_BINARY, program, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(writeSettings([](Settings& seen) { seen.removeObjectForKey("moveToApplicationsFolderAlertSuppress"); }));
  auto* term = terminal();
  ASSERT_NE(term, nullptr);
  auto* k = x_.startProgram({program.string(), "--settings", settingsPath().string()});
  ASSERT_NE(k, nullptr);
  xcb_window_t offer = 0;
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] { return (offer = kx_test::clientNamed(x_, "Kestrix", "Move to Applications folder?")) && viewable(offer); },
      aMoment, std::chrono::seconds(30)))
      << x_.readRest(*k);
  clickIntoLargerTerminal(*term);
  ASSERT_FALSE(above(offer, term->windows[0]));
  const auto [status, said] = launchAgain(program.string());
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("Kestrix is already running: its alert \"Move to Applications folder?\" was shown"),
            std::string::npos)
      << said;
  expectInFront(offer, term->windows[0]);
  stop(*k);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, X11ProgramFocus, ::testing::Values("openbox", "metacity", "fluxbox"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(WindowManagers, X11ProgramUnaskedFocus, ::testing::Values("openbox", "metacity", "fluxbox"),
                         [](const auto& info) { return info.param; });

}  // namespace

// Windows that vanish between two requests: a client that keeps opening and destroying windows
// while the backend reads the session, and actions on windows and applications that went away
// after they were listed.
#include <signal.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "platform/desktop/accessibility.h"
#include "platform/desktop/x11/tests/x11_fixture.h"

using namespace platform;

namespace {

class X11Vanishing : public X11Fixture {
 protected:
  // Destroys another client's window from the test's own connection and waits until it is gone.
  void destroy(xcb_window_t window) {
    xcb_destroy_window(x_.connection(), window);
    x_.sync();
    ASSERT_TRUE(kx_test::XSession::waitFor([&] { return !x_.windowExists(window); },
                                           [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }));
  }
  AXUIElement windowElement(pid_t pid, xcb_window_t window) {
    AXValue windows;
    EXPECT_EQ(AXUIElementCopyAttributeValue(AXUIElementCreateApplication(pid), "AXWindows", windows), kAXErrorSuccess);
    for (const auto& w : windows.array)
      if (w.element.id() == window) return w.element;
    ADD_FAILURE() << "no element for window " << window;
    return {};
  }
};

TEST_F(X11Vanishing, ListingWhileAClientChurnsWindowsStaysSound) {
  auto* steady = client("Steady");
  auto* churn = client("Churn", {"--churn"});
  ASSERT_TRUE(steady && churn);
  open();
  const xcb_window_t churnMain = churn->windows[0];
  std::set<uint32_t> churned;  // short-lived windows the backend saw
  int rounds = 0;
  // Reads the whole session and checks that whatever was caught of the churning client is what it
  // set: nothing half-read.
  auto listSoundly = [&] {
    session_->refresh();
    step();
    ASSERT_FALSE(session_->connectionLost());
    auto s = app(steady->pid);
    ASSERT_TRUE(s) << "round " << rounds;
    EXPECT_EQ(s->localizedName(), "Steady");
    auto c = app(churn->pid);
    ASSERT_TRUE(c) << "round " << rounds;
    ASSERT_EQ(c->localizedName(), "Churn") << "round " << rounds;
    ASSERT_EQ(c->bundleIdentifier(), "Churn");
    for (const auto& w : desktop_->windowServer().windowList(kCGWindowListOptionAll)) {
      if (w.ownerPid != churn->pid) {
        ASSERT_EQ(w.ownerPid, steady->pid) << w.name;
        continue;
      }
      ASSERT_EQ(w.name, "Churn window");
      if (w.number != churnMain) churned.insert(w.number);
    }
  };
  // Each round the client opens a window and destroys the one it opened three rounds before, while
  // the backend reads the session. Every fourth round the backend is given time to list the new
  // window (it lives until three more rounds are asked for), so the race is run with windows the
  // backend knows of.
  const xcb_atom_t churnRequest = x_.atom("_KX_CHURN");
  constexpr int kRounds = 60;
  for (rounds = 1; rounds <= kRounds; ++rounds) {
    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = churnMain;
    request.type = churnRequest;
    xcb_send_event(x_.connection(), 0, churnMain, 0, reinterpret_cast<const char*>(&request));
    xcb_flush(x_.connection());
    ASSERT_NO_FATAL_FAILURE(listSoundly());
    const auto said = x_.readLine(*churn, std::chrono::seconds(30));
    ASSERT_TRUE(said && said->rfind("churned ", 0) == 0) << "round " << rounds << ": " << said.value_or("nothing");
    const auto born = uint32_t(std::strtoul(said->c_str() + 8, nullptr, 10));
    if (rounds % 4 != 0) continue;
    ASSERT_TRUE(pumpUntil([&] {
      listSoundly();
      return HasFatalFailure() || churned.count(born) > 0;
    })) << "round "
        << rounds << ": window " << born << " was never listed";
    ASSERT_FALSE(HasFatalFailure());
  }
  // The race was run: windows came and went while being read.
  EXPECT_GE(churned.size(), size_t(kRounds / 4));
  // No stand-in applications were made of half-read windows.
  for (const auto& a : desktop_->workspace().runningApplications())
    EXPECT_TRUE(a->processIdentifier() == steady->pid || a->processIdentifier() == churn->pid)
        << a->processIdentifier() << " " << a->localizedName();

  // The session still works: the steady client can be activated for real. The churning client
  // goes first, or the window manager may hand the focus to its next new window.
  ::kill(churn->pid, SIGKILL);
  ASSERT_TRUE(x_.waitExit(*churn, std::chrono::seconds(5)));
  ASSERT_TRUE(app(steady->pid)->activateWithOptions(NSApplicationActivateIgnoringOtherApps));
  EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == steady->windows[0]; }));
}

TEST_F(X11Vanishing, ActionsOnAWindowThatWentAwayFailAndTheRestStillWork) {
  auto* twin = client("Twin", {"--windows", "2"});
  ASSERT_TRUE(twin);
  open();
  const xcb_window_t gone = twin->windows[1], kept = twin->windows[0];
  const AXUIElement goneElement = windowElement(twin->pid, gone);
  const AXUIElement keptElement = windowElement(twin->pid, kept);
  ASSERT_NO_FATAL_FAILURE(destroy(gone));

  // The backend has not heard of it yet: every request about the window that went is refused.
  ASSERT_TRUE(desktop_->windowServer().window(gone));
  EXPECT_FALSE(desktop_->windowServer().raiseWindow(gone));
  EXPECT_FALSE(desktop_->windowServer().setWindowMinimized(gone, true));
  EXPECT_FALSE(desktop_->windowServer().setWindowBounds(gone, Rect(10, 10, 100, 100)));
  EXPECT_EQ(AXUIElementPerformAction(goneElement, "AXRaise"), kAXErrorCannotComplete);
  EXPECT_EQ(AXUIElementSetAttributeValue(goneElement, "AXMinimized", AXValue::ofBool(true)), kAXErrorCannotComplete);
  EXPECT_EQ(AXUIElementSetAttributeValue(goneElement, "AXPosition", AXValue::ofPoint({5, 5})), kAXErrorCannotComplete);
  EXPECT_EQ(AXUIElementSetAttributeValue(goneElement, "AXMain", AXValue::ofBool(true)), kAXErrorCannotComplete);
  // The application's other window still answers, and activating it lands on that one.
  EXPECT_EQ(AXUIElementPerformAction(keptElement, "AXRaise"), kAXErrorSuccess);
  ASSERT_TRUE(app(twin->pid)->activateWithOptions(NSApplicationActivateAllWindows));
  EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == kept; }));

  // Once the backend has caught up, the element stands for nothing.
  EXPECT_TRUE(pumpUntil([&] { return !desktop_->windowServer().window(gone); }));
  AXValue title;
  EXPECT_EQ(AXUIElementCopyAttributeValue(goneElement, "AXTitle", title), kAXErrorInvalidUIElement);
  EXPECT_EQ(AXUIElementCopyAttributeValue(keptElement, "AXTitle", title), kAXErrorSuccess);
  EXPECT_EQ(title.string, "Twin window 1");
}

TEST_F(X11Vanishing, AnApplicationWhoseWindowsWentAwayRefusesEveryAction) {
  auto* doomed = client("Doomed", {"--windows", "2"});
  auto* other = client("Other");
  ASSERT_TRUE(doomed && other);
  open();
  const pid_t pid = doomed->pid;
  ASSERT_TRUE(app(pid));
  // Both windows go (the client itself lives on, so its pid names a live process of this user).
  ASSERT_NO_FATAL_FAILURE(destroy(doomed->windows[0]));
  ASSERT_NO_FATAL_FAILURE(destroy(doomed->windows[1]));

  const auto stale = app(pid);
  ASSERT_TRUE(stale) << "the backend has not read the session since";
  struct Case {
    const char* what;
    std::function<bool()> act;
  };
  const Case cases[] = {
      {"activate", [&] { return stale->activateWithOptions(NSApplicationActivateIgnoringOtherApps); }},
      {"activate all windows", [&] { return stale->activateWithOptions(NSApplicationActivateAllWindows); }},
      {"hide", [&] { return stale->hide(); }},
      {"unhide", [&] { return stale->unhide(); }},
      {"reopen", [&] { return desktop_->workspace().reopenApplication(pid); }},
      {"terminate", [&] { return stale->terminate(); }},
      // Without a window there is nothing left to say the pid is still that application's.
      {"force-terminate", [&] { return stale->forceTerminate(); }},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.act()) << c.what;
  EXPECT_EQ(::kill(pid, 0), 0) << "the process was killed";
  EXPECT_FALSE(stale->isTerminated());

  // Reading the session again, the application is gone and the other one is untouched.
  EXPECT_TRUE(pumpUntil([&] { return !app(pid); }));
  ASSERT_TRUE(app(other->pid));
  EXPECT_TRUE(app(other->pid)->activateWithOptions(0));
}

TEST_F(X11Vanishing, AClientKilledBetweenListingAndActionIsNotReportedDone) {
  auto* victim = client("Victim");
  ASSERT_TRUE(victim);
  open();
  const xcb_window_t window = victim->windows[0];
  const AXUIElement element = windowElement(victim->pid, window);
  const auto stale = app(victim->pid);
  ASSERT_TRUE(stale);
  ::kill(victim->pid, SIGKILL);
  ASSERT_TRUE(x_.waitExit(*victim, std::chrono::seconds(5)));
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return !x_.windowExists(window); },
                                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }));
  EXPECT_FALSE(stale->activateWithOptions(0));
  EXPECT_FALSE(stale->terminate());
  EXPECT_FALSE(stale->forceTerminate());
  EXPECT_EQ(AXUIElementPerformAction(element, "AXRaise"), kAXErrorCannotComplete);
  EXPECT_TRUE(pumpUntil([&] { return !app(stale->processIdentifier()); }));
  EXPECT_TRUE(stale->isTerminated());
}

}  // namespace

// The backend served as the program serves it: processEvents() only when the connection's
// descriptor is readable, or (on the main run loop) when events wait in this process. Events that
// xcb read while the backend waited for a reply, and events the backend posted for the taps
// itself, must not wait for the next event from the server.
#include <atomic>
#include <thread>

#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/x11_event_source.h"
#include "platform/exec/executor.h"

using namespace platform;

namespace {

class X11EventLoop : public X11Fixture {
 protected:
  // Serves the connection only when it is readable, until done() holds. A backend that leaves
  // read events unserved never gets there; the limit is only a safety net, generous because the
  // end of a round is the window manager making another window active, which on a machine whose
  // every core is busy can take it seconds.
  bool pumpWhenReadable(const std::function<bool()>& done) {
    x_.sync();
    return kx_test::XSession::waitFor(
        done,
        [&] {
          pollfd p{session_->fd(), POLLIN, 0};
          if (::poll(&p, 1, 10) > 0) session_->processEvents();
        },
        std::chrono::seconds(20));
  }

  // Serves the main run loop, the session on it as the program has it, until done() holds. First a
  // task of the loop runs `meanwhile` (which makes the server send the backend events and nothing
  // more) and then waits for a reply on the backend's connection, as drawing or a timer does: xcb
  // reads the events with the reply, and the descriptor shows nothing from then on. The limit
  // only ends a loop that would otherwise sleep for good; a busy machine needs its seconds.
  bool serveMainLoopUntil(const std::function<void()>& meanwhile, const std::function<bool()>& done) {
    auto& executor = Executor::shared();
    x11::X11EventSource source(*session_, executor, [&] { session_->processEvents(); });
    bool waited = false, timedOut = false;
    executor.mainQueue()->async([&] {
      meanwhile();
      x_.sync();  // the server has sent the backend its events: they are on the way before the reply
      backendRoundTrip();
      waited = true;
    });
    Timer limit = executor.after(executor.mainQueue(), std::chrono::seconds(20), [&] { timedOut = true; });
    executor.runMainUntil([&] { return (waited && done()) || timedOut; });
    limit.cancel();
    return waited && done() && !timedOut;
  }
};

TEST_F(X11EventLoop, EventsReadWhileATaskWaitsForAReplyAreServedWithoutAnotherEvent) {
  auto* a = client("Alpha");
  auto* b = client("Beta");
  ASSERT_TRUE(a && b);
  for (auto* k : {a, b}) ASSERT_TRUE(x_.activateAndWait(k->windows[0]));
  open();
  startSwitcher();
  ASSERT_TRUE(pumpUntil([&] { return x_.activeWindow() == b->windows[0]; }));

  // The work area shrinks: one PropertyNotify, which the window manager ignores.
  std::vector<uint32_t> areas = x_.rootCardinals("_NET_WORKAREA");
  ASSERT_GE(areas.size(), 4u);
  ASSERT_EQ(desktop_->screenLayout().screens()[0].visibleFrame, Rect(0, 0, 1440, 900));
  areas[3] = 850;
  EXPECT_TRUE(serveMainLoopUntil(
      [&] {
        xcb_change_property(x_.connection(), XCB_PROP_MODE_REPLACE, x_.root(), x_.atom("_NET_WORKAREA"),
                            XCB_ATOM_CARDINAL, 32, uint32_t(areas.size()), areas.data());
      },
      [&] { return desktop_->screenLayout().screens()[0].visibleFrame == Rect(0, 50, 1440, 850); }))
      << toString(desktop_->screenLayout().screens()[0].visibleFrame);

  // A whole switch, Super+Tab pressed and Super let go: the keys are all the server sends until
  // the backend acts on them, so the switch happens only if they are served.
  EXPECT_TRUE(serveMainLoopUntil(
      [&] {
        x_.key(vk::Command, true);
        x_.tap(vk::Tab);
        x_.key(vk::Command, false);
      },
      [&] { return x_.activeWindow() == a->windows[0] && panel() == nullptr && !session_->keyboardGrabbed(); }))
      << "panel up " << (panel() != nullptr) << ", keyboard grabbed " << session_->keyboardGrabbed()
      << ", active window " << x_.activeWindow() << " (Alpha's is " << a->windows[0] << ")";
}

TEST_F(X11EventLoop, SuperReleasedWhileThePanelComesUpEndsTheSwitch) {
  auto* a = client("Alpha");
  auto* b = client("Beta");
  auto* c = client("Gamma");
  ASSERT_TRUE(a && b && c);
  for (auto* k : {a, b, c}) ASSERT_TRUE(x_.activateAndWait(k->windows[0]));
  open();
  startSwitcher();
  // Super+Tab, and Super let go after a delay: at once (before the backend reads the press), or
  // while it grabs the keyboard and draws the panel.
  const int delaysMicros[] = {0, 500, 1000, 2000, 4000, 8000, 16000, 0, 1500, 3000, 6000, 12000};
  for (int delay : delaysMicros) {
    SCOPED_TRACE("Super released after " + std::to_string(delay) + " µs");
    // The window manager clears the active window for a moment while it moves it: a round starts
    // from a client window in front, and ends when another one is.
    xcb_window_t before = 0;
    ASSERT_TRUE(pumpUntil([&] { return (before = x_.activeWindow()) != 0; }));
    std::atomic<bool> released{false};
    x_.key(vk::Command, true);
    x_.tap(vk::Tab);
    x_.sync();
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      x_.key(vk::Command, false);
      released = true;
    });
    const bool ended = pumpWhenReadable([&] {
      const xcb_window_t now = x_.activeWindow();
      return released && panel() == nullptr && !session_->keyboardGrabbed() && now != before && now != 0;
    });
    later.join();
    EXPECT_TRUE(ended) << "panel up " << (panel() != nullptr) << ", keyboard grabbed " << session_->keyboardGrabbed()
                       << ", active window " << x_.activeWindow() << " (was " << before << ")";
    // Whatever happened, the next round starts from a finished switch.
    ASSERT_TRUE(pumpUntil([&] { return panel() == nullptr && !session_->keyboardGrabbed(); }));
  }
}

}  // namespace

// The backend served as the program serves it: processEvents() only when the connection's
// descriptor is readable. Events that xcb read while the backend waited for a reply, and events
// the backend posted for the taps itself, must not wait for the next event from the server.
#include <atomic>
#include <thread>

#include "platform/desktop/x11/tests/x11_fixture.h"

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
};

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

// What the backend's requests to the window manager carry, as another client on the root sees
// them: a pager's source indication and a real server timestamp, also before any key was pressed.
#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>

#include "platform/desktop/x11/tests/x11_fixture.h"

using namespace platform;

namespace {

class X11Requests : public X11Fixture {
 protected:
  // From now on the test's connection hears every client message sent to the root.
  void listenOnTheRoot() {
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x_.connection(), x_.root(), XCB_CW_EVENT_MASK, &mask);
    x_.sync();
  }
  // The next client message of this type about the window, nothing when none comes (kx_test::kWaitBound).
  std::optional<xcb_client_message_event_t> nextMessage(const char* type, xcb_window_t window) {
    const xcb_atom_t wanted = x_.atom(type);
    std::optional<xcb_client_message_event_t> found;
    kx_test::XSession::waitFor(
        [&] { return found.has_value(); },
        [&] {
          step();
          while (xcb_generic_event_t* e = xcb_poll_for_event(x_.connection())) {
            auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
            if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE && m->type == wanted && m->window == window && !found)
              found = *m;
            std::free(e);
          }
        });
    return found;
  }
  // The server's time now, from a property change on the root.
  xcb_timestamp_t serverTimeNow() {
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(x_.connection(), x_.root(), XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t probe = x_.atom("_KX_TEST_TIME");
    xcb_change_property(x_.connection(), XCB_PROP_MODE_APPEND, x_.root(), probe, XCB_ATOM_STRING, 8, 0, nullptr);
    x_.sync();
    xcb_timestamp_t time = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(x_.connection())) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
      if ((e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && p->atom == probe) time = p->time;
      std::free(e);
    }
    return time;
  }
};

TEST_F(X11Requests, ActivationAndCloseCarryARealTimestampBeforeAnyKey) {
  auto* a = client("Alpha");
  auto* b = client("Beta");
  ASSERT_TRUE(a && b);
  // Before any key, the launch (the session's start) is the user's last action with the process.
  const xcb_timestamp_t before = serverTimeNow();
  ASSERT_NE(before, 0u);
  open();
  listenOnTheRoot();

  ASSERT_TRUE(app(a->pid)->activateWithOptions(NSApplicationActivateIgnoringOtherApps));
  const auto activation = nextMessage("_NET_ACTIVE_WINDOW", a->windows[0]);
  ASSERT_TRUE(activation);
  EXPECT_EQ(activation->format, 32);
  EXPECT_EQ(activation->data.data32[0], 2u) << "source indication: a pager";
  EXPECT_GE(activation->data.data32[1], before) << "a server time, not 0 (current time)";
  EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == a->windows[0]; }));

  ASSERT_TRUE(app(b->pid)->terminate());
  const auto close = nextMessage("_NET_CLOSE_WINDOW", b->windows[0]);
  ASSERT_TRUE(close);
  EXPECT_GE(close->data.data32[0], before);
  EXPECT_EQ(close->data.data32[1], 2u);
  EXPECT_TRUE(x_.waitExit(*b, std::chrono::seconds(5)));
}

}  // namespace

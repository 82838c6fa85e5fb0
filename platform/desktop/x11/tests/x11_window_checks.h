#pragma once
// What another client sees of this process's windows and grabs: small checks the window tests
// and the program tests share.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/desktop/x11/tests/support/x_session.h"

namespace kx_test {

// Whether another client can take the keyboard now; it lets it go at once.
inline bool keyboardFree(XSession& x) {
  auto* r = xcb_grab_keyboard_reply(
      x.connection(),
      xcb_grab_keyboard(x.connection(), 0, x.root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr);
  const bool ok = r && r->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(r);
  if (ok) xcb_ungrab_keyboard(x.connection(), XCB_CURRENT_TIME);
  x.sync();
  return ok;
}

// Asks the window manager to close the window, as its close button does.
inline void closeThroughWindowManager(XSession& x, xcb_window_t w) {
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = w;
  e.type = x.atom("_NET_CLOSE_WINDOW");
  e.data.data32[0] = XCB_CURRENT_TIME;
  e.data.data32[1] = 2;  // asked by a pager, as a person using it would
  xcb_send_event(x.connection(), 0, x.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&e));
  x.sync();
}

// An 8-bit property as it stands (empty when none).
inline std::string stringProperty(XSession& x, xcb_window_t w, const char* name) {
  auto* r = xcb_get_property_reply(
      x.connection(), xcb_get_property(x.connection(), 0, w, x.atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
      nullptr);
  std::string out;
  if (r && r->format == 8) out.assign(static_cast<const char*>(xcb_get_property_value(r)), r->value_len);
  std::free(r);
  return out;
}

// A 32-bit property of any type as it stands (empty when none).
inline std::vector<uint32_t> wordProperty(XSession& x, xcb_window_t w, const char* name) {
  auto* r = xcb_get_property_reply(
      x.connection(), xcb_get_property(x.connection(), 0, w, x.atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
      nullptr);
  std::vector<uint32_t> out;
  if (r && r->format == 32) {
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
    out.assign(v, v + r->value_len);
  }
  std::free(r);
  return out;
}

// The window manager's client with this WM_CLASS class and title; 0 when there is none.
inline xcb_window_t clientNamed(XSession& x, const std::string& wmClass, const std::string& title) {
  for (uint32_t w : wordProperty(x, x.root(), "_NET_CLIENT_LIST")) {
    const std::string c = stringProperty(x, w, "WM_CLASS");
    const auto nul = c.find('\0');
    if (nul != std::string::npos && c.compare(nul + 1, wmClass.size() + 1, wmClass + '\0') == 0 &&
        stringProperty(x, w, "_NET_WM_NAME") == title)
      return w;
  }
  return 0;
}

// A click of the first button at root coordinates, through XTest as a person's would be.
inline void click(XSession& x, int rootX, int rootY) {
  x.warpPointer(rootX, rootY);
  xcb_test_fake_input(x.connection(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, x.root(), 0, 0, 0);
  xcb_test_fake_input(x.connection(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, x.root(), 0, 0, 0);
  x.sync();
}

}  // namespace kx_test

#pragma once
// What another client sees of this process's windows and grabs: small checks the window tests
// and the program tests share.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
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

// The desktop a window is on (_NET_WM_DESKTOP) and the one the user is on (_NET_CURRENT_DESKTOP);
// kNoDesktop where the property is not set.
inline constexpr uint32_t kNoDesktop = 0xFFFFFFFEu;
inline uint32_t desktopOf(XSession& x, xcb_window_t w) {
  const auto d = wordProperty(x, w, "_NET_WM_DESKTOP");
  return d.size() == 1 ? d[0] : kNoDesktop;
}
inline uint32_t currentDesktop(XSession& x) {
  const auto d = x.rootCardinals("_NET_CURRENT_DESKTOP");
  return d.size() == 1 ? d[0] : kNoDesktop;
}

// Whether the window is on the screen for the user: it and every window it is in are mapped (a
// window manager unmaps the frames of windows on desktops the user is not on).
inline bool viewable(XSession& x, xcb_window_t w) {
  auto* r = xcb_get_window_attributes_reply(x.connection(), xcb_get_window_attributes(x.connection(), w), nullptr);
  const bool seen = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(r);
  return seen;
}

// The root's child that holds the window: its frame under a reparenting window manager.
inline xcb_window_t frameOf(XSession& x, xcb_window_t w) {
  for (;;) {
    auto* tree = xcb_query_tree_reply(x.connection(), xcb_query_tree(x.connection(), w), nullptr);
    const xcb_window_t parent = tree ? tree->parent : 0;
    std::free(tree);
    if (!parent || parent == x.root()) return w;
    w = parent;
  }
}

// Whether the server stacks the upper window's frame above the lower one's (the root lists its
// children bottom first). The server's order, not a window manager's list of it, which some (fluxbox)
// leave stale after a raise.
inline bool stackedAbove(XSession& x, xcb_window_t upper, xcb_window_t lower) {
  auto* tree = xcb_query_tree_reply(x.connection(), xcb_query_tree(x.connection(), x.root()), nullptr);
  if (!tree) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  const std::vector<xcb_window_t> order(children, children + xcb_query_tree_children_length(tree));
  std::free(tree);
  const auto u = std::find(order.begin(), order.end(), frameOf(x, upper));
  const auto l = std::find(order.begin(), order.end(), frameOf(x, lower));
  return u != order.end() && l != order.end() && u > l;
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

// The window manager's last listed client of this _NET_WM_WINDOW_TYPE (an atom's name); 0 when
// there is none.
inline xcb_window_t clientOfType(XSession& x, const char* type) {
  xcb_window_t found = 0;
  for (uint32_t w : wordProperty(x, x.root(), "_NET_CLIENT_LIST"))
    if (wordProperty(x, w, "_NET_WM_WINDOW_TYPE") == std::vector<uint32_t>{x.atom(type)}) found = w;
  return found;
}

// A click of the first button at root coordinates, through XTest as a person's would be.
inline void click(XSession& x, int rootX, int rootY) {
  x.warpPointer(rootX, rootY);
  xcb_test_fake_input(x.connection(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, x.root(), 0, 0, 0);
  xcb_test_fake_input(x.connection(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, x.root(), 0, 0, 0);
  x.sync();
}

// The requests clients send the window manager through the root window (client messages), as a
// client of its own that listens on the root hears them.
class RootRequests {
 public:
  explicit RootRequests(XSession& x) {
    connection_ = xcb_connect(x.display().c_str(), nullptr);
    root_ = x.root();
    type_ = x.atom("_NET_ACTIVE_WINDOW");
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }
  ~RootRequests() { xcb_disconnect(connection_); }
  RootRequests(const RootRequests&) = delete;
  RootRequests& operator=(const RootRequests&) = delete;

  struct Message {
    xcb_window_t window;
    xcb_atom_t type;
    uint32_t first;  // the message's first word
  };
  // The requests heard since the last call, in order. The requests sent before a round trip of the
  // sender's reach this list (a round trip of its own comes after them).
  std::vector<Message> messages() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    std::vector<Message> out;
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(connection_)) {
      const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
      if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE && m->format == 32)
        out.push_back({m->window, m->type, m->data.data32[0]});
      std::free(e);
    }
    return out;
  }
  // The windows named by the _NET_ACTIVE_WINDOW requests heard since the last call, in order.
  std::vector<xcb_window_t> activations() {
    std::vector<xcb_window_t> out;
    for (const Message& m : messages())
      if (m.type == type_) out.push_back(m.window);
    return out;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t type_ = 0;
};

}  // namespace kx_test

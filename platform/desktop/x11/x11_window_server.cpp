// The X11 backend's window server: the layer a client window's type gives it in the window list
// (the list itself is read with the applications, x11_workspace.cpp), and WindowControl: raising,
// minimising and moving another client's window through the window manager.
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <vector>

#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"

namespace platform::x11 {

using namespace detail;

namespace {

bool isThere(xcb_connection_t* c, xcb_window_t window) { return !stillThere(c, {window}).empty(); }

}  // namespace

int X11Session::layerOfType(xcb_atom_t type) const {
  const auto& a = ewmh_->c;
  if (type == a._NET_WM_WINDOW_TYPE_NORMAL || type == a._NET_WM_WINDOW_TYPE_DIALOG) return 0;
  if (type == a._NET_WM_WINDOW_TYPE_DESKTOP) return kCGDesktopWindowLevel;
  if (type == a._NET_WM_WINDOW_TYPE_DOCK) return kCGDockWindowLevel;
  if (type == a._NET_WM_WINDOW_TYPE_UTILITY) return kCGUtilityWindowLevel;
  if (type == a._NET_WM_WINDOW_TYPE_NOTIFICATION) return kCGStatusWindowLevel;
  if (type == a._NET_WM_WINDOW_TYPE_DROPDOWN_MENU || type == a._NET_WM_WINDOW_TYPE_POPUP_MENU ||
      type == a._NET_WM_WINDOW_TYPE_TOOLTIP || type == a._NET_WM_WINDOW_TYPE_COMBO || type == a._NET_WM_WINDOW_TYPE_DND)
    return kCGPopUpMenuWindowLevel;
  // Toolbars, torn-off menus, splash screens and types this session does not know.
  return kCGFloatingWindowLevel;
}

// ----- WindowControl

bool X11Session::raiseWindow(uint32_t number) {
  if (!isThere(connection_, number)) return false;
  askActivation(number);
  return true;
}

bool X11Session::setWindowMinimized(uint32_t number, bool minimized) {
  if (!isThere(connection_, number)) return false;
  if (!minimized) {
    askActivation(number);  // activating a minimised window brings it back
    return true;
  }
  askMinimized(number, true);
  xcb_flush(connection_);
  return true;
}

bool X11Session::setWindowBounds(uint32_t number, const Rect& b) {
  if (!isThere(connection_, number)) return false;
  xcb_ewmh_request_moveresize_window(
      &ewmh_->c, 0, number, XCB_GRAVITY_STATIC, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
      xcb_ewmh_moveresize_window_opt_flags_t(XCB_EWMH_MOVERESIZE_WINDOW_X | XCB_EWMH_MOVERESIZE_WINDOW_Y |
                                             XCB_EWMH_MOVERESIZE_WINDOW_WIDTH | XCB_EWMH_MOVERESIZE_WINDOW_HEIGHT),
      uint32_t(b.minX() + originLeft_), uint32_t(b.minY() + originTop_), uint32_t(std::max(1.0, b.width())),
      uint32_t(std::max(1.0, b.height())));
  xcb_flush(connection_);
  return true;
}

}  // namespace platform::x11

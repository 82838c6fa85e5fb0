#pragma once
// What the X11 backend's source files share: the private parts of X11Session, small helpers for
// reading properties and checking windows, and which session answers for the main screen. Only
// platform/desktop/x11/*.cpp include this.

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/window.h"
#include "platform/desktop/x11/x11_session.h"

namespace platform::x11 {

struct X11Session::Ewmh {
  xcb_ewmh_connection_t c{};
  bool ready = false;
  ~Ewmh() {
    if (ready) xcb_ewmh_connection_wipe(&c);
  }
};

// One client window as last read.
struct X11Session::Client {
  xcb_window_t window = 0;
  pid_t key = 0;  // its process, or a negative stand-in when no process of this host is known
  bool localProcess = false;
  std::string title;
  WindowClass wmClass;
  Rect bounds;  // root (top-left) coordinates
  bool minimized = false;
  bool skipped = false;    // skips the taskbar, or is not a normal window
  int layer = 0;           // by its type: 0 for normal windows and dialogs
  bool elsewhere = false;  // on another virtual desktop than the current one
};

// _NET_WM_DESKTOP of a window on every desktop, and of one that names none (no desktops kept).
inline constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

// What a client window's own properties say, as last read.
struct X11Session::WindowFacts {
  WindowClass wmClass;
  std::string title;
  bool minimized = false;
  bool skipped = false;
  int layer = 0;
  std::string host;                 // WM_CLIENT_MACHINE
  uint32_t processId = 0;           // _NET_WM_PID, as the client claims it
  xcb_window_t group = 0;           // the window group of WM_HINTS
  xcb_window_t leader = 0;          // WM_CLIENT_LEADER
  uint32_t desktop = kAllDesktops;  // _NET_WM_DESKTOP
};

// One of this process's windows on the server.
struct X11Session::Panel {
  WindowKind kind = WindowKind::Panel;
  xcb_window_t window = 0;
  int x = 0, y = 0;  // root coordinates, as last asked or as the window manager placed it
  xcb_colormap_t colormap = 0;
  xcb_pixmap_t pixmap = 0;  // its picture, the window's background: the server repaints from it
  uint8_t depth = 24;
  int width = 0, height = 0;
  bool mapped = false, needsDraw = true;
  // Another client destroyed the X window: nothing more is asked of it.
  bool destroyed = false;
  // Nobody asked for it as it opened (Window::comesUnasked): the focus stays where it is.
  bool unasked = false;
  // It opened taking no input, so a window manager that focuses every new window leaves it be,
  // and takes input once it is mapped.
  bool inputWithheld = false;
  // A dialog of no window of ours, and the window of ours it is kept above (0: none); for a dialog
  // of a window, that window.
  bool standalone = false;
  xcb_window_t transientFor = 0;
  // The desktop it opened on (none when the window manager keeps no desktops).
  std::optional<uint32_t> desktop;
  // What the window manager's frame adds around it, once it said.
  std::optional<FrameExtents> frameExtents;
  // Where this process last put it (root top-left), when its place is ours: while the window
  // manager frames a window it reports passing places, and the first word on the frame is
  // weighed against this one.
  int placedX = 0, placedY = 0;
};

namespace detail {

using Clock = std::chrono::steady_clock;

// A property read, freed with the reply.
struct Property {
  xcb_get_property_reply_t* reply = nullptr;
  Property() = default;
  explicit Property(xcb_get_property_reply_t* r) : reply(r) {}
  Property(Property&& o) noexcept : reply(std::exchange(o.reply, nullptr)) {}
  Property& operator=(Property&& o) noexcept {
    std::swap(reply, o.reply);
    return *this;
  }
  ~Property() { std::free(reply); }
  bool has(uint8_t format) const { return reply && reply->format == format && reply->value_len > 0; }
  template <typename T>
  const T* data() const {
    return static_cast<const T*>(xcb_get_property_value(reply));
  }
  size_t count() const { return reply ? reply->value_len : 0; }
  std::string_view bytes() const { return has(8) ? std::string_view(data<char>(), count()) : std::string_view(); }
  uint32_t word(uint32_t fallback = 0) const { return has(32) ? data<uint32_t>()[0] : fallback; }
};

inline xcb_get_property_cookie_t request(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, uint32_t longs) {
  return xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, longs);
}

inline Property reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  return Property(xcb_get_property_reply(c, cookie, nullptr));
}

// The desktop the user is on as the root names it (_NET_CURRENT_DESKTOP), when that desktop exists
// (below _NET_NUMBER_OF_DESKTOPS) or is all of them; none otherwise. Any client may write the
// root's property: a window manager puts a window that names a desktop past its last one on the
// last, out of sight, so such a number is never given to a window of ours.
inline std::optional<uint32_t> existingDesktop(const Property& current, const Property& count) {
  if (!current.has(32)) return std::nullopt;
  const uint32_t desktop = current.word();
  if (desktop == kAllDesktops || (count.has(32) && desktop < count.word())) return desktop;
  return std::nullopt;
}

// The windows among these that still exist, in the same order. A client may destroy its windows
// at any moment; a request about one that is gone changes nothing, so it must not count as done.
inline std::vector<xcb_window_t> stillThere(xcb_connection_t* c, const std::vector<xcb_window_t>& windows) {
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  cookies.reserve(windows.size());
  for (xcb_window_t w : windows) cookies.push_back(xcb_get_window_attributes(c, w));
  std::vector<xcb_window_t> out;
  for (size_t i = 0; i < windows.size(); ++i) {
    xcb_generic_error_t* error = nullptr;  // taken here, so it never reaches the event queue
    auto* r = xcb_get_window_attributes_reply(c, cookies[i], &error);
    if (r) out.push_back(windows[i]);
    std::free(r);
    std::free(error);
  }
  return out;
}

// The session whose screens the machine's facts report (main thread only, as sessions are):
// set as the screens are read (x11_screen_layout.cpp), cleared when that session goes.
X11Session*& answersMainScreen();

}  // namespace detail
}  // namespace platform::x11

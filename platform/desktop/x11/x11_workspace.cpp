// The X11 backend's actions: keys to other clients, the requests that activate, hide, close
// or kill an application's windows, and the bell.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/x11/x11_client_pid.h"
#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"

namespace platform::x11 {

namespace {
bool ownedByThisUser(pid_t pid) {
  struct stat st {};
  const std::string path = "/proc/" + std::to_string(pid);
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

// The windows among these that still exist, in the same order. A client may destroy its windows
// at any moment; a request about one that is gone changes nothing, so it must not count as done.
std::vector<xcb_window_t> stillThere(xcb_connection_t* c, const std::vector<xcb_window_t>& windows) {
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

bool isThere(xcb_connection_t* c, xcb_window_t window) { return !stillThere(c, {window}).empty(); }

}  // namespace

// ----- Keys out

void X11Session::sendKey(xcb_window_t window, bool press, xcb_keycode_t keycode, uint16_t state) {
  xcb_key_press_event_t e{};
  e.response_type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
  e.detail = keycode;
  e.time = timestamp();
  e.root = root_;
  e.event = window;
  e.same_screen = 1;
  e.state = state;
  xcb_send_event(connection_, 0, window, press ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                 reinterpret_cast<const char*>(&e));
}

void X11Session::passKeyOn(const CGEvent& event) {
  const bool press = event.type() == kCGEventKeyDown;
  // Outside a switch, keys reach this process only through its own grabs: they are its own.
  // A release goes on only when its press did, so no client sees a release without a press.
  if (!keyboardGrabbed_) return;
  if (!press && !passedOn_.count(lastKey_.keycode)) return;
  const auto key = static_cast<CGKeyCode>(event.integerValueField(kCGKeyboardEventKeycode));
  xcb_keycode_t keycode = lastKey_.keycode;
  uint16_t state = lastKey_.state;
  if (keymap_.virtualKeyOf(keycode).value_or(0xFFFF) != key && key != 0xFFFF) {
    const auto codes = keymap_.keycodesOf(key);
    if (codes.empty()) return;
    keycode = codes.front();
    state = xStateOfFlags(event.flags());
  }
  auto* focus = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
  if (!focus) return;
  const xcb_window_t to = focus->focus;
  std::free(focus);
  if (to == XCB_NONE || to == XCB_INPUT_FOCUS_POINTER_ROOT || to == root_) return;
  if (press)
    passedOn_.insert(keycode);
  else
    passedOn_.erase(keycode);
  sendKey(to, press, keycode, state);
}

void X11Session::postKeyToPid(pid_t pid, const CGEvent& event) {
  const xcb_window_t to = topWindowOf(pid);
  const auto codes = keymap_.keycodesOf(static_cast<CGKeyCode>(event.integerValueField(kCGKeyboardEventKeycode)));
  if (!to || codes.empty()) return;
  sendKey(to, event.type() == kCGEventKeyDown, codes.front(), xStateOfFlags(event.flags()));
  xcb_flush(connection_);
}

// ----- Actions

void X11Session::sendClientMessage(xcb_window_t window, xcb_atom_t type, uint32_t d0, uint32_t d1, uint32_t d2,
                                   uint32_t d3, xcb_window_t to) {
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = window;
  e.type = type;
  e.data.data32[0] = d0;
  e.data.data32[1] = d1;
  e.data.data32[2] = d2;
  e.data.data32[3] = d3;
  if (to)
    xcb_send_event(connection_, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
  else
    xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
}

bool X11Session::activate(pid_t pid, bool allWindows) {
  const auto windows = stillThere(connection_, windowsOf(pid));
  if (windows.empty()) return false;
  xcb_window_t top = topWindowOf(pid);
  if (std::find(windows.begin(), windows.end(), top) == windows.end()) top = windows.front();
  bringDesktopOf(top);
  if (allWindows) {
    // Back to front, so they keep their order and the top one ends up in front. Those on other
    // desktops than the top one's stay there (asked to come, they would only want attention).
    const auto topFacts = facts_.find(top);
    const uint32_t desktop = topFacts == facts_.end() ? kAllDesktops : topFacts->second.desktop;
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      const auto facts = facts_.find(*it);
      if (*it != top && (facts == facts_.end() || onDesktop(facts->second.desktop, desktop)))
        sendClientMessage(*it, ewmh_->c._NET_ACTIVE_WINDOW, 2, timestamp(), activeWindow_);
    }
  }
  sendClientMessage(top, ewmh_->c._NET_ACTIVE_WINDOW, 2, timestamp(), activeWindow_);
  // In this session's record at once, in the order asked: the window manager may say so late.
  if (allWindows)
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
      if (*it != top) noteActivated(*it);
  noteActivated(top);
  dirty_ = true;
  xcb_flush(connection_);
  return true;
}

bool X11Session::hide(pid_t pid) {
  const auto windows = stillThere(connection_, windowsOf(pid));
  for (xcb_window_t w : windows) sendClientMessage(w, atom("WM_CHANGE_STATE"), XCB_ICCCM_WM_STATE_ICONIC);
  xcb_flush(connection_);
  return !windows.empty();
}

bool X11Session::unhide(pid_t pid) {
  const auto windows = stillThere(connection_, windowsOf(pid));
  if (windows.empty()) return false;
  for (xcb_window_t w : windows) xcb_map_window(connection_, w);
  return activate(pid, true);
}

bool X11Session::terminate(pid_t pid, bool force) {
  // Once every window is gone the process has gone too, or its pid may name another one by now.
  const auto windows = stillThere(connection_, windowsOf(pid));
  if (windows.empty()) return false;
  if (!force) {
    for (xcb_window_t w : windows) sendClientMessage(w, ewmh_->c._NET_CLOSE_WINDOW, timestamp(), 2);
    xcb_flush(connection_);
    return true;
  }
  // A kill only ever reaches a process of this user on this host, and never this process.
  bool local = false;
  for (const auto& c : clients_)
    if (c.key == pid) local = c.localProcess;
  if (!local || pid <= 0 || pid == ::getpid() || !ownedByThisUser(pid)) return false;
  // _NET_WM_PID is only what the client says; where the server knows better, it must agree.
  for (xcb_window_t w : windows)
    if (auto known = clientPidReply(connection_, askClientPid(connection_, w)); known && *known != pid) return false;
  return ::kill(pid, SIGKILL) == 0;
}

bool X11Session::raiseWindow(uint32_t number) {
  if (!isThere(connection_, number)) return false;
  bringDesktopOf(number);
  sendClientMessage(number, ewmh_->c._NET_ACTIVE_WINDOW, 2, timestamp(), activeWindow_);
  noteActivated(number);
  dirty_ = true;
  xcb_flush(connection_);
  return true;
}

bool X11Session::setWindowMinimized(uint32_t number, bool minimized) {
  if (!isThere(connection_, number)) return false;
  if (minimized) {
    sendClientMessage(number, atom("WM_CHANGE_STATE"), XCB_ICCCM_WM_STATE_ICONIC);
  } else {
    bringDesktopOf(number);
    sendClientMessage(number, ewmh_->c._NET_ACTIVE_WINDOW, 2, timestamp(), activeWindow_);
  }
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

namespace platform::x11 {

void X11Session::beep() {
  if (lost_) return;
  // The bell at the volume the user set for it (0: the base volume, neither louder nor softer).
  xcb_bell(connection_, 0);
  xcb_flush(connection_);
}

}  // namespace platform::x11

// Virtual desktops: a window on another one is off the screen (the session's sync marks it so),
// and activating it takes the user there first.
#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"

namespace platform::x11 {

using namespace detail;

void X11Session::bringDesktopOf(xcb_window_t window) {
  // Both asked in one trip: the window may have moved, or the user gone elsewhere, since the list
  // was read.
  const auto windowCookie = request(connection_, window, ewmh_->c._NET_WM_DESKTOP, 1);
  const auto currentCookie = request(connection_, root_, ewmh_->c._NET_CURRENT_DESKTOP, 1);
  const uint32_t desktop = reply(connection_, windowCookie).word(kAllDesktops);
  const Property current = reply(connection_, currentCookie);
  if (!current.has(32) || onDesktop(desktop, current.word())) return;
  // The root message a pager sends: the desktop, then the time of the user's request.
  sendClientMessage(root_, ewmh_->c._NET_CURRENT_DESKTOP, desktop, timestamp());
  // Asked for: the windows there count as on the screen from now on, before the notice comes.
  currentDesktop_ = desktop;
}

}  // namespace platform::x11

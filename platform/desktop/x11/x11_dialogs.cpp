// The X11 backend's dialogs: where one that belongs to no window of ours goes. A dialog of a
// window is left to the window manager (it is transient for that window, x11_windows.cpp).
#include <cstdlib>

#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"

namespace platform::x11 {

void X11Session::placeStandaloneDialog(int w, int h, int& x, int& y) {
  // The user looks where the pointer is: its screen is asked now, not taken from the last key.
  if (auto* p = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr)) {
    if (p->same_screen) notePointer(p->root_x, p->root_y);
    std::free(p);
  }
  auto d = desktop_.lock();
  if (!d) return;
  std::optional<Screen> screen = d->screenLayout().mainScreen();
  for (const auto& s : d->screenLayout().screens())
    if (s.frame.contains(d->screenLayout().mouseLocation())) screen = s;
  if (!screen) return;
  const Rect v = screen->visibleFrame;
  x = rootX(v.minX() + (v.width() - w) / 2), y = rootY(v.maxY() - (v.height() - h) / 2);
}

}  // namespace platform::x11

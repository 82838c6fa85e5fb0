// Where the X11 backend puts the windows whose place this process chooses (ordinary windows, dialogs
// of no window of ours): inside the usable area of their screen (_NET_WORKAREA, which leaves out the
// panels' struts) with the window manager's frame around them, title bar included. The frame is the
// window manager's (_NET_FRAME_EXTENTS): it is asked for before a window maps
// (_NET_REQUEST_FRAME_EXTENTS), guessed from the last window it framed until it says, and a window
// that came up before it was known moves in once it is. A window the program makes taller (a larger
// pane) moves up rather than past the area's bottom. Where the user or another client moves a window
// is theirs: only the program's own placing is kept inside.
#include <algorithm>
#include <cstdint>

#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"

namespace platform::x11 {

using namespace detail;

bool X11Session::placedByUs(const Panel& shown) {
  return shown.kind == WindowKind::Ordinary || (shown.kind == WindowKind::Dialog && shown.standalone);
}

void X11Session::keepInsideWorkArea(const Panel& shown, int w, int h, int& x, int& y) {
  auto d = desktop_.lock();
  if (!d) return;
  const FrameExtents e = shown.frameExtents.value_or(frameExtents_.value_or(FrameExtents{}));
  // The framed window on the root.
  const int left = x - e.left, top = y - e.top, width = w + e.left + e.right, height = h + e.top + e.bottom;
  // The usable area (root pixels) of the screen the framed window is most on, else of the main one.
  struct Area {
    int x, y, w, h;
  };
  std::optional<Area> best;
  int64_t bestOverlap = -1;
  const auto& screens = d->screenLayout().screens();
  const auto main = d->screenLayout().mainScreen();
  for (const auto& s : screens) {
    const Rect v = s.visibleFrame;
    const Area a{rootX(v.minX()), rootY(v.maxY()), int(v.width()), int(v.height())};
    const int64_t across = std::max(0, std::min(left + width, a.x + a.w) - std::max(left, a.x));
    const int64_t down = std::max(0, std::min(top + height, a.y + a.h) - std::max(top, a.y));
    const int64_t overlap = across * down;
    if (overlap > bestOverlap || (overlap == bestOverlap && overlap == 0 && main && s == *main))
      best = a, bestOverlap = overlap;
  }
  if (!best) return;
  // Right and bottom edges in first, then left and top: where the window is larger than the area,
  // its top-left corner (the title bar, the close button) stays inside.
  int fx = std::min(left, best->x + best->w - width), fy = std::min(top, best->y + best->h - height);
  fx = std::max(fx, best->x), fy = std::max(fy, best->y);
  x = fx + e.left, y = fy + e.top;
}

void X11Session::askFrameExtents(xcb_window_t window) {
  sendClientMessage(window, ewmh_->c._NET_REQUEST_FRAME_EXTENTS, 0);
}

bool X11Session::readFrameExtents(Panel& shown) {
  if (shown.destroyed) return false;
  const Property p = reply(connection_, request(connection_, shown.window, ewmh_->c._NET_FRAME_EXTENTS, 4));
  if (!p.has(32) || p.count() < 4) return false;
  const uint32_t* v = p.data<uint32_t>();
  // At most a screen's size a side: the numbers are another client's.
  auto side = [&](uint32_t n) { return int(std::min<uint32_t>(n, screen_->height_in_pixels)); };
  shown.frameExtents = frameExtents_ = FrameExtents{side(v[0]), side(v[1]), side(v[2]), side(v[3])};
  return true;
}

void X11Session::frameExtentsChanged(Window& window, Panel& shown) {
  const bool first = !shown.frameExtents;
  if (!readFrameExtents(shown) || !first || !placedByUs(shown)) return;
  int x = shown.placedX, y = shown.placedY;
  keepInsideWorkArea(shown, shown.width, shown.height, x, y);
  if (x == shown.placedX && y == shown.placedY) return;
  shown.x = shown.placedX = x, shown.y = shown.placedY = y;
  const uint32_t place[] = {uint32_t(x), uint32_t(y)};
  xcb_configure_window(connection_, shown.window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
  xcb_flush(connection_);
  tellMovedTo(window, x, y);
}

void X11Session::tellMovedTo(Window& window, int x, int y) {
  const Rect f = window.frame();
  window.frameChangedOnScreen(Rect(x - originLeft_, originHeight() - y - f.height(), f.width(), f.height()));
}

}  // namespace platform::x11

// Where the X11 backend puts the windows whose place this process chooses (ordinary windows, dialogs
// of no window of ours): inside the usable area of their screen (_NET_WORKAREA, which leaves out the
// panels' struts) with the window manager's frame around them, title bar included. The frame is the
// window manager's (_NET_FRAME_EXTENTS): it is asked for before a window maps
// (_NET_REQUEST_FRAME_EXTENTS), guessed from the last window it framed until it says, and a window
// that came up before it was known moves in once it is. A window the program makes taller (a larger
// pane) moves up rather than past the area's bottom. Where the user or another client moves a window
// is theirs: only the program's own placing is kept inside. An ordinary window opens on the screen
// with the pointer, where the user works, as a dialog of no window does.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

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
  const auto screen = screenMostOn(left, top, width, height);
  if (!screen) return;
  const Rect v = screen->visibleFrame;
  const int ax = rootX(v.minX()), ay = rootY(v.maxY()), aw = int(v.width()), ah = int(v.height());
  // Right and bottom edges in first, then left and top: where the window is larger than the area,
  // its top-left corner (the title bar, the close button) stays inside.
  int fx = std::min(left, ax + aw - width), fy = std::min(top, ay + ah - height);
  fx = std::max(fx, ax), fy = std::max(fy, ay);
  x = fx + e.left, y = fy + e.top;
}

std::optional<Screen> X11Session::screenMostOn(int left, int top, int width, int height) const {
  auto d = desktop_.lock();
  if (!d) return std::nullopt;
  std::optional<Screen> best;
  int64_t bestOverlap = -1;
  const auto main = d->screenLayout().mainScreen();
  for (const auto& s : d->screenLayout().screens()) {
    const Rect v = s.visibleFrame;
    const int ax = rootX(v.minX()), ay = rootY(v.maxY()), aw = int(v.width()), ah = int(v.height());
    const int64_t across = std::max(0, std::min(left + width, ax + aw) - std::max(left, ax));
    const int64_t down = std::max(0, std::min(top + height, ay + ah) - std::max(top, ay));
    const int64_t overlap = across * down;
    if (overlap > bestOverlap || (overlap == bestOverlap && overlap == 0 && main && s == *main))
      best = s, bestOverlap = overlap;
  }
  return best;
}

void X11Session::openOnPointerScreen(int w, int h, int& x, int& y) {
  {
    auto d = desktop_.lock();
    if (!d || d->screenLayout().screens().size() < 2) return;
  }
  const auto from = screenMostOn(x, y, w, h);
  const auto to = pointerScreen();
  if (!from || !to || *from == *to) return;
  // The same place on the other screen: the window's middle as far across and down its usable
  // area as it was on the first, so a window in the middle stays in the middle of a screen of
  // another size. keepInsideWorkArea fits it in with its frame.
  const Rect a = from->visibleFrame, b = to->visibleFrame;
  auto along = [](double middle, double fromStart, double fromLength, double toStart, double toLength) {
    return toStart + (fromLength > 0 ? (middle - fromStart) / fromLength : 0.5) * toLength;
  };
  const double middleX = along(x + w / 2.0, rootX(a.minX()), a.width(), rootX(b.minX()), b.width());
  const double middleY = along(y + h / 2.0, rootY(a.maxY()), a.height(), rootY(b.maxY()), b.height());
  x = int(std::lround(middleX - w / 2.0)), y = int(std::lround(middleY - h / 2.0));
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

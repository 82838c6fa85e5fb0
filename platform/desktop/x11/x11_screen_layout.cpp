// The X11 backend's screen layout: RandR monitors and the usable area of _NET_WORKAREA read into
// the desktop's screens, the origin screen that the interface's coordinates count from, and the
// pointer's place.
#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"
#include "platform/host/host_information.h"

namespace platform::x11 {

using namespace detail;

namespace detail {

X11Session*& answersMainScreen() {
  static X11Session* session = nullptr;
  return session;
}

}  // namespace detail

double X11Session::originHeight() const { return originBottom_ > 0 ? originBottom_ : screen_->height_in_pixels; }

void X11Session::notePointer(int rootX, int rootY) {
  if (auto d = desktop_.lock()) d->setMouseLocation(Point{rootX - originLeft_, originBottom_ - rootY});
}

Size X11Session::largestVisibleSize() const {
  double left = 0, bottom = 0, right = 0, top = 0;
  bool any = false;
  if (auto d = desktop_.lock())
    for (const auto& s : d->screenLayout().screens()) {
      left = any ? std::min(left, s.frame.minX()) : s.frame.minX();
      bottom = any ? std::min(bottom, s.frame.minY()) : s.frame.minY();
      right = any ? std::max(right, s.frame.maxX()) : s.frame.maxX();
      top = any ? std::max(top, s.frame.maxY()) : s.frame.maxY();
      any = true;
    }
  if (!any) return Size{double(screen_->width_in_pixels), double(screen_->height_in_pixels)};
  return Size{right - left, top - bottom};
}

void X11Session::readScreens() {
  auto d = desktop_.lock();
  if (!d) return;
  struct Monitor {
    Rect rect;  // root coordinates
    bool primary;
  };
  std::vector<Monitor> monitors;
  if (randrEventBase_) {
    auto* r = xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root_, 1), nullptr);
    if (r) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it))
        if (it.data->width > 0 && it.data->height > 0)
          monitors.push_back({Rect(it.data->x, it.data->y, it.data->width, it.data->height), it.data->primary != 0});
      std::free(r);
    }
  }
  if (monitors.empty()) monitors.push_back({Rect(0, 0, screen_->width_in_pixels, screen_->height_in_pixels), true});
  // The usable area: _NET_WORKAREA of the current desktop (each desktop has its own), clipped to
  // each monitor.
  Rect work(0, 0, screen_->width_in_pixels, screen_->height_in_pixels);
  const auto currentCookie = request(connection_, root_, ewmh_->c._NET_CURRENT_DESKTOP, 1);
  const auto countCookie = request(connection_, root_, ewmh_->c._NET_NUMBER_OF_DESKTOPS, 1);
  const Property current = reply(connection_, currentCookie), count = reply(connection_, countCookie);
  // A number no desktop has says nothing of where the user is: no window is elsewhere for it.
  currentDesktop_ = existingDesktop(current, count).value_or(kAllDesktops);
  const uint32_t desktop = std::min<uint32_t>(current.word(), 1023);
  const Property area = reply(connection_, request(connection_, root_, ewmh_->c._NET_WORKAREA, 4 * (desktop + 1)));
  if (area.has(32) && area.count() >= 4) {
    const auto* v = area.data<uint32_t>() + (area.count() >= 4 * (desktop + 1) ? 4 * desktop : 0);
    work = Rect(v[0], v[1], v[2], v[3]);
  }
  // The origin screen is the monitor at the root's top-left corner. Monitors of different heights
  // may leave that corner empty; then it is the leftmost one (the highest of those), and every
  // coordinate is taken from its corner, so there is always a screen at the origin.
  size_t origin = 0;
  for (size_t i = 1; i < monitors.size(); ++i) {
    const Rect &m = monitors[i].rect, &o = monitors[origin].rect;
    if (m.minX() < o.minX() || (m.minX() == o.minX() && m.minY() < o.minY())) origin = i;
  }
  originLeft_ = monitors[origin].rect.minX();
  originTop_ = monitors[origin].rect.minY();
  originBottom_ = monitors[origin].rect.maxY();
  auto flip = [&](const Rect& r) {
    return Rect(r.minX() - originLeft_, originBottom_ - r.maxY(), r.width(), r.height());
  };
  std::vector<Screen> screens;
  size_t main = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Rect& m = monitors[i].rect;
    const double x0 = std::max(m.minX(), work.minX()), y0 = std::max(m.minY(), work.minY());
    const double x1 = std::min(m.maxX(), work.maxX()), y1 = std::min(m.maxY(), work.maxY());
    const Rect usable = x1 > x0 && y1 > y0 ? Rect(x0, y0, x1 - x0, y1 - y0) : m;
    screens.push_back(Screen{uint32_t(i + 1), flip(m), flip(usable)});
    if (monitors[i].primary) main = i;
  }
  // What the device record reports as the screen: the main one, in pixels (one a point here).
  const ScreenInfo mainScreen{screens[main].frame.width(), screens[main].frame.height(), 1};
  setMainScreenProvider([mainScreen] { return std::optional<ScreenInfo>(mainScreen); });
  answersMainScreen() = this;
  d->setScreens(std::move(screens));
  d->setMainScreenIndex(main);
  dirty_ = true;  // window bounds count from the origin screen, which may have moved
  // Where the pointer is, for the screen under it (key events bring it up to date from here on).
  if (auto* pointer = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr)) {
    notePointer(pointer->root_x, pointer->root_y);
    std::free(pointer);
  }
}

}  // namespace platform::x11
